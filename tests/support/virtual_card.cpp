/*
 * Gives a test process a disposable card at /mnt/mmc, either a tmpfs or a FAT image on a loop
 * device, and lets tests fill, damage and inspect it. enterVirtualCard comes first: it saves the
 * table's defaults, enters the namespace, drops the previous card and mounts a new one. The
 * globals carry the mount, the loop device and the FAT options from call to call, and remounting,
 * cutting power and patching depend on them. Setup that cannot be completed aborts the process,
 * while the operations on a mounted card report through gtest assertions. CardTest runs this cycle
 * around a test.
 */
#include "virtual_card.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalogue/list.hpp"
#include "platform/sys.hpp"
#include "private_mount.hpp"

namespace dcftest {
namespace {

// Stays true for the rest of the process: one namespace serves all later cards.
bool g_entered = false;
bool g_cardMounted = false;
// FAT pass: the loop device of the card, held open so that a remount finds it attached.
int g_loopFd = -1;
// Path of the device open in g_loopFd: mount() needs the name, the ioctls need the descriptor.
std::string g_loopDevice;
// The options in force. remountCard may replace them, and makeFatCard resets them so that one
// test's options do not reach the next card.
std::string g_fatOptions = kFatDefaultMask;
DCF_DbInfo g_defaults[DCF_DB_NUM];
bool g_defaultsSaved = false;

// Prints errno, so a caller whose failure does not set it must do so first. It aborts instead of
// failing the test, because later code would otherwise write to whatever lies at /mnt.
[[noreturn]] void refuse(const char *what) {
    std::fprintf(stderr, "virtual card: %s: %s; refusing to run outside a private card\n", what,
                 std::strerror(errno));
    std::abort();
}

void enterNamespace() {
    dcfsandbox::Outcome out = dcfsandbox::enterPrivateMnt("dcf-mnt", "1m");
    if (!out.ok) {
        errno = out.error;
        refuse(out.step.c_str());
    }
    g_entered = true;
}

// May be called with nothing attached, as on tmpfs: the descriptor is then -1 and there is nothing
// to close.
void releaseLoop() {
    // The device was attached with autoclear: it goes once the card's mount is gone too.
    if (g_loopFd >= 0) close(g_loopFd);
    g_loopFd = -1;
    g_loopDevice.clear();
}

// Each turn takes off one mount, until the path is no mount point. After makeReadOnly("") two
// turns succeed and the third ends the loop. MNT_DETACH lets this work while a test still has
// files open.
void unmountCard() {
    if (!g_cardMounted) return;
    // Read-only binds stacked on the card go with it.
    while (umount2("/mnt/mmc", MNT_DETACH) == 0) {
    }
    g_cardMounted = false;
    releaseLoop();
}

// The size limit is what lets a test run the card full. The type is read back through the path,
// which proves that later writes land on the new mount.
void mountTmpfsCard(std::size_t bytes) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("dcf-card", "/mnt/mmc", "tmpfs", 0, options.c_str()) != 0) refuse("mount card");
    struct statfs st {};
    if (statfs("/mnt/mmc", &st) != 0 || st.f_type != TMPFS_MAGIC) refuse("card is not tmpfs");
}

const char *cardFsType() {
    return cardIsExfat() ? "exfat" : "vfat";
}

// Formats the image file as FAT32 or exFAT with clusters of clusterKiB; aborts when mkfs cannot
// be run or fails.
void formatFatImage(const std::string &image, unsigned clusterKiB) {
    // mkfs.vfat counts sectors of 512 bytes, two to a KiB: 4 KiB clusters give "8" here and "4K"
    // for mkfs.exfat.
    const std::string sectors = std::to_string(clusterKiB * 2);
    const std::string cluster = std::to_string(clusterKiB) + "K";
    const char *fat32[] = {"mkfs.vfat", "-F", "32", "-s", sectors.c_str(), image.c_str(), nullptr};
    // Aligned to clusters, not to the 1 MiB that mkfs.exfat asks by default and small cards lack.
    const char *exfat[] = {"mkfs.exfat",    "-c",          cluster.c_str(), "-b",
                           cluster.c_str(), image.c_str(), nullptr};
    const char **argv = cardIsExfat() ? exfat : fat32;
    std::string tool = argv[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // -1 does not read as a normal exit, so the check after the loop also catches the case where
    // no candidate could be started.
    int status = -1;
    pid_t pid = 0;
    // The sbin folders are tried by full path because PATH may lack them; the bare name is
    // searched in PATH. The first tool that starts decides, even when it then fails.
    for (const std::string &path : {"/sbin/" + tool, "/usr/sbin/" + tool, tool}) {
        if (posix_spawnp(&pid, path.c_str(), &actions, nullptr, const_cast<char **>(argv),
                         environ) != 0) {
            continue;
        }
        if (waitpid(pid, &status, 0) != pid) status = -1;
        break;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A failed exit status says nothing through errno, which refuse prints, so a value is set
        // here.
        errno = ENOEXEC;
        refuse("mkfs of the card image");
    }
}

// Attaches the image to a free loop device; keeps the device open in g_loopFd.
void attachLoop(int imageFd) {
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) refuse("open /dev/loop-control");
    // Tests run side by side: another may take the free device between asking and attaching.
    for (int attempt = 0; attempt < 100 && g_loopFd < 0; ++attempt) {
        // This only names a free device and does not reserve it, hence the loop.
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) refuse("LOOP_CTL_GET_FREE");
        std::string device = "/dev/loop" + std::to_string(number);
        int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        loop_config config{};
        // LOOP_CONFIGURE sets the file and the flags in one step, so autoclear holds from the
        // start. The kernel keeps its own reference to the image, so callers may close imageFd
        // afterwards.
        config.fd = static_cast<__u32>(imageFd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            g_loopFd = fd;
            g_loopDevice = device;
        } else {
            // Saved before close, which may change errno. EBUSY means that another process was
            // faster and the next attempt asks again; other errors are final.
            int error = errno;
            close(fd);
            if (error != EBUSY) {
                errno = error;
                refuse("attach the card image");
            }
        }
    }
    close(control);
    if (g_loopFd < 0) refuse("no free loop device");
}

void mountFatCard() {
    if (mount(g_loopDevice.c_str(), "/mnt/mmc", cardFsType(), 0, g_fatOptions.c_str()) != 0) {
        refuse("mount the FAT card");
    }
    // The type of f_type differs between architectures; the cast gives both sides of the
    // comparison the same type. The vfat driver reports the MSDOS magic.
    auto magic = static_cast<decltype(statfs::f_type)>(cardIsExfat() ? EXFAT_SUPER_MAGIC
                                                                     : MSDOS_SUPER_MAGIC);
    struct statfs st {};
    if (statfs("/mnt/mmc", &st) != 0 || st.f_type != magic) refuse("card is not FAT");
}

// A fresh FAT32 card of bytes: the image is made outside /mnt, attached and removed again at
// once, so that nothing is left behind when the process ends.
void makeFatCard(std::size_t bytes, unsigned clusterKiB) {
    const char *dir = std::getenv("DCF_TEST_FAT_DIR");
    // The pid keeps parallel processes apart and the serial the cards of one process: the third
    // card of process 812 is dcf-card-812-2.img. O_EXCL refuses a name that already exists.
    static int serial = 0;
    std::string image = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dcf-card-" +
                        std::to_string(getpid()) + "-" + std::to_string(serial++) + ".img";
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) refuse("create the card image");
    // Sets the length without writing, so the image takes room on the host only as blocks are
    // used.
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) refuse("size the card image");
    formatFatImage(image, clusterKiB);
    attachLoop(fd);
    close(fd);
    // mkfs needs the name, so it can go only now; the loop device keeps the file alive.
    unlink(image.c_str());
    g_fatOptions = kFatDefaultMask;
    mountFatCard();
}

// "a/b/c" gives "a/b"; a name without a slash gives "", which callers take as the card root, where
// no folder has to be made.
std::string parentOf(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Unset, empty and "0" mean tmpfs; any other value, "exfat" included, is a FAT pass. The variable
// is read afresh on each call, so it must not change while a card is in use.
bool cardIsFat() {
    const char *fat = std::getenv("DCF_TEST_FAT");
    return fat != nullptr && *fat != '\0' && std::strcmp(fat, "0") != 0;
}

bool cardIsExfat() {
    const char *fat = std::getenv("DCF_TEST_FAT");
    return fat != nullptr && std::strcmp(fat, "exfat") == 0;
}

uint64_t heldReservation(uint64_t bytes) {
    return cardIsExfat() ? 0 : bytes;
}

void enterVirtualCard(std::size_t bytes, unsigned clusterKiB) {
    // Only the first call copies the table, so a test must not change g_sDB before it.
    if (!g_defaultsSaved) {
        std::memcpy(g_defaults, g_sDB, sizeof g_defaults);
        g_defaultsSaved = true;
    }
    if (!g_entered) enterNamespace();
    unmountCard();
    // Fails harmlessly when the folder is left from an earlier card; removeCard takes it away, so
    // it may also be missing.
    mkdir("/mnt/mmc", 0755);
    if (cardIsFat()) {
        makeFatCard(bytes, clusterKiB);
    } else {
        mountTmpfsCard(bytes);
    }
    g_cardMounted = true;
}

void remountCard(const char *fatOptions) {
    if (!cardIsFat()) return;
    ASSERT_TRUE(g_cardMounted && g_loopFd >= 0) << "no FAT card to remount";
    // A lazy unmount would keep the card's inodes while anything is open, and the mount below
    // would then share them: the unmount must be complete.
    ASSERT_EQ(umount2("/mnt/mmc", 0), 0) << "unmount the card: " << std::strerror(errno);
    // Stored, not just used once: later remounts, cuts and patches of this card keep these
    // options.
    if (fatOptions != nullptr) g_fatOptions = fatOptions;
    mountFatCard();
}

void cutPowerToCard() {
    if (!cardIsFat()) return;
    ASSERT_TRUE(g_cardMounted && g_loopFd >= 0) << "no FAT card to cut off";
    // What the driver wrote back so far is the card; the copy below is made of exactly that.
    int cardFd = open("/mnt/mmc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(cardFd, 0) << std::strerror(errno);
    ASSERT_EQ(syncfs(cardFd), 0) << std::strerror(errno);
    close(cardFd);
    uint64_t bytes = 0;
    ASSERT_EQ(ioctl(g_loopFd, BLKGETSIZE64, &bytes), 0) << std::strerror(errno);
    // A file without a name needs no clean-up; it lives as long as the loop device attached to it.
    int copy = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(copy, 0) << "image for the card after the cut: " << std::strerror(errno);
    std::vector<char> block(1 << 20);
    // Copied while the card is still mounted, since an unmount would let the driver write more.
    // The last block may be shorter than 1 MiB.
    for (uint64_t at = 0; at < bytes; at += block.size()) {
        auto n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), bytes - at));
        ASSERT_EQ(pread(g_loopFd, block.data(), n, static_cast<off_t>(at)),
                  static_cast<ssize_t>(n));
        ASSERT_EQ(pwrite(copy, block.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    }
    // The card in use goes with everything it holds in memory; its image is dropped.
    ASSERT_EQ(umount2("/mnt/mmc", MNT_DETACH), 0) << std::strerror(errno);
    // Must come before attachLoop, whose loop does not run while g_loopFd is still set; the old
    // image would then be mounted again.
    releaseLoop();
    attachLoop(copy);
    close(copy);
    mountFatCard();
}

void patchCardImage(const std::function<void(int device)> &patch) {
    if (!cardIsFat()) return;
    ASSERT_TRUE(g_cardMounted && g_loopFd >= 0) << "no FAT card to patch";
    // Not a lazy unmount: the driver must have let go of the device, or it could write its cached
    // state over the patch.
    ASSERT_EQ(umount2("/mnt/mmc", 0), 0) << "unmount the card: " << std::strerror(errno);
    patch(g_loopFd);
    ASSERT_EQ(fsync(g_loopFd), 0) << std::strerror(errno);
    mountFatCard();
}

int fatAttributes(const std::string &rel) {
    int fd = open(cardPath(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    __u32 attributes = 0;
    int ret = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes);
    close(fd);
    return ret == 0 ? static_cast<int>(attributes) : -1;
}

std::string cardPath(const std::string &rel) {
    return rel.empty() ? std::string(DCF_ROOT) : std::string(DCF_ROOT) + "/" + rel;
}

void makeDirs(const std::string &rel) {
    std::string path = cardPath(rel);
    // Makes each prefix that ends at a slash or at the end: "Normal/Front" makes Normal, then
    // Normal/Front. Results are ignored because prefixes often exist. An empty rel makes nothing.
    for (std::size_t i = std::strlen(DCF_ROOT) + 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
    }
}

void writeFile(const std::string &rel, std::size_t bytes, mode_t mode) {
    std::string path = cardPath(rel);
    std::string parent = parentOf(rel);
    if (!parent.empty()) makeDirs(parent);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    std::string chunk(64 * 1024, 'x');
    while (bytes > 0) {
        std::size_t n = std::min(bytes, chunk.size());
        ASSERT_EQ(write(fd, chunk.data(), n), static_cast<ssize_t>(n)) << path;
        bytes -= n;
    }
    close(fd);
    if (!cardIsFat()) {
        // open applies the umask to mode and ignores mode for a file that already exists, so it is
        // set again here.
        chmod(path.c_str(), mode);
        return;
    }
    // FAT keeps one read-only attribute for all write bits, and refuses (silently) any change of
    // the other bits: set or clear all write bits, as the mask allows.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    // For a file shown as 0755, mode 0444 asks for 0555. Mode 0644 asks for 0777, which the
    // default mask brings back to 0755.
    mode_t want = (mode & S_IWUSR) ? st.st_mode | 0222 : st.st_mode & ~0222;
    ASSERT_EQ(chmod(path.c_str(), want & 07777), 0) << path;
}

void writeText(const std::string &rel, const std::string &text) {
    std::string parent = parentOf(rel);
    if (!parent.empty()) makeDirs(parent);
    FILE *f = std::fopen(cardPath(rel).c_str(), "w");
    ASSERT_NE(f, nullptr) << rel;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A missing file and an empty one both give ""; use exists to tell them apart.
std::string readText(const std::string &rel) {
    FILE *f = std::fopen(cardPath(rel).c_str(), "r");
    if (f == nullptr) return {};
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

bool exists(const std::string &rel) {
    struct stat st {};
    return lstat(cardPath(rel).c_str(), &st) == 0;
}

void removeFile(const std::string &rel) {
    unlink(cardPath(rel).c_str());
}

void makeSymlink(const std::string &target, const std::string &rel) {
    ASSERT_EQ(symlink(target.c_str(), cardPath(rel).c_str()), 0) << rel;
}

// 0 means that stat failed; a real file has type bits set. Links are followed.
mode_t modeOf(const std::string &rel) {
    struct stat st {};
    if (stat(cardPath(rel).c_str(), &st) != 0) return 0;
    return st.st_mode;
}

uint64_t allocatedBytes(const std::string &rel) {
    struct stat st {};
    if (stat(cardPath(rel).c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// A folder that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> dirOrder(const std::string &rel) {
    std::vector<std::string> names;
    DIR *dir = opendir(cardPath(rel).c_str());
    if (dir == nullptr) return names;
    while (struct dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(dir);
    return names;
}

std::vector<std::string> listDir(const std::string &rel) {
    std::vector<std::string> names = dirOrder(rel);
    std::sort(names.begin(), names.end());
    return names;
}

// root is an absolute path, not one relative to the card, and has no trailing slash, so keys start
// with one: "/Normal/a". An error in the walk ends it and returns what was gathered so far.
std::map<std::string, std::string> treeOf(const std::string &root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        struct stat st {};
        const std::string path = it->path().string();
        if (lstat(path.c_str(), &st) != 0) continue;
        // The mode stands first, in decimal, because filesOf parses it from there. The access time
        // is left out, since reading the contents below may change it and make two equal trees
        // differ.
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_blocks) + " " + std::to_string(st.st_mtim.tv_sec) +
                           "." + std::to_string(st.st_mtim.tv_nsec) + " ";
        if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path(), ec).string();
        if (S_ISREG(st.st_mode)) {
            int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            char buf[4096];
            ssize_t n = 0;
            while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) {
                what.append(buf, static_cast<std::size_t>(n));
            }
            if (fd >= 0) close(fd);
        }
        tree[path.substr(root.size())] = what;
    }
    return tree;
}

std::map<std::string, std::string> filesOf(const std::string &root) {
    std::map<std::string, std::string> files = treeOf(root);
    std::erase_if(files, [](const auto &entry) {
        // stoul stops at the first space and so yields the mode: "16877 4096 ..." is 040755, a
        // folder, and is dropped.
        return S_ISDIR(static_cast<mode_t>(std::stoul(entry.second)));
    });
    return files;
}

void layOutCard(int camNum, bool withGpsFolder) {
    for (int db : {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PHOTO, DCF_DB_PARKING}) {
        // Read at the time of the call, so a test sets its flags in g_sDB first. camNum must stay
        // within the camera entries of the table.
        const DCF_DbInfo &e = g_sDB[db];
        std::string folder = e.folderName;
        makeDirs(folder);
        writeFile(folder + (e.formatFree ? "/.kaldo.formatfree" : "/.kaldo.format"));
        for (int cam = 0; cam < camNum; ++cam) {
            makeDirs(folder + "/" + e.camName[cam]);
            if (e.subFileEnable[cam]) makeDirs(folder + "/.s_" + e.camName[cam]);
        }
    }
    if (withGpsFolder) makeDirs("GPSdata");
}

void makeReadOnly(const std::string &rel) {
    std::string path = cardPath(rel);
    ASSERT_EQ(mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << path;
    // A second call is needed because the kernel ignores MS_RDONLY when it makes a bind. With
    // MS_BIND the remount changes this bind alone, not the card's file system.
    ASSERT_EQ(mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << path;
}

void removeCard() {
    // Read-only binds below the card go first.
    while (umount2("/mnt/mmc", MNT_DETACH) == 0) {
    }
    g_cardMounted = false;
    releaseLoop();
    // Works only once the last mount is off. The path is then gone altogether until
    // enterVirtualCard makes it again.
    rmdir("/mnt/mmc");
}

void fillCard() {
    int fd = open(cardPath(".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(64 * 1024, 'f');
    // A short write still counts as progress; the loop ends at the first write that stores
    // nothing.
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // Top up the last partial blocks.
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
}

Captured capture(const std::function<void()> &call) {
    // Text buffered before the call must reach the real streams now, or it would end up in the
    // capture. The flush after the call likewise brings its last output into the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    // Memory files take output of any length, whereas a pipe that nobody reads would block call
    // once full.
    int outFd = memfd_create("dcf-stdout", 0);
    int errFd = memfd_create("dcf-stderr", 0);
    int savedOut = dup(STDOUT_FILENO);
    int savedErr = dup(STDERR_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    call();
    std::fflush(stdout);
    std::fflush(stderr);
    // The streams come back only here, so call must return normally.
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    auto slurp = [](int fd) {
        std::string text;
        char buf[4096];
        ssize_t n;
        // The descriptor shares its offset with the stream that wrote through it and so stands at
        // the end; pread with an offset of its own reads from the start.
        off_t at = 0;
        while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        close(fd);
        return text;
    };
    return {slurp(outFd), slurp(errFd)};
}

void restoreDefaultTable() {
    // Does nothing before the first card, when no copy exists yet.
    if (g_defaultsSaved) std::memcpy(g_sDB, g_defaults, sizeof g_defaults);
}

void CardTest::SetUp() {
    // Set before anything in the test converts a time, so that local times do not depend on the
    // machine.
    setenv("TZ", "UTC0", 1);
    tzset();
    enterVirtualCard(cardBytes());
}

void CardTest::TearDown() {
    // The catalogue and the track stream are released while the test's syscall table and
    // configuration are still in force; those are restored afterwards. The card stays mounted
    // until the next enterVirtualCard replaces it.
    DCF_UnMount();
    GpsCloseNemaFile();
    dcf::restoreSyscalls();
    restoreDefaultTable();
}

std::vector<std::string> recordPaths(int db, int cam) {
    std::vector<std::string> out;
    // The lists lie in one flat array, DCF_CAM_NUM to a category, so cam must be below that number
    // or the index lands in the next category. Paths are copied and outlive later changes to the
    // list.
    for (auto *r = dcf::firstOf(g_QueueHead[db * DCF_CAM_NUM + cam]); r; r = dcf::nextOf(r)) {
        out.emplace_back(r->path);
    }
    return out;
}

std::vector<std::string> slotPaths(int db, int cam) {
    std::vector<std::string> out;
    // Same indexing as in recordPaths, on the heads of the slot lists.
    for (auto *s = dcf::firstOf(g_QueueFormatFreeHead[db * DCF_CAM_NUM + cam]); s;
         s = dcf::nextOf(s)) {
        out.emplace_back(s->path);
    }
    return out;
}

}  // namespace dcftest
