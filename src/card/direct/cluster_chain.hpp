// The chain test: whether a file's clusters on a FAT32 or exFAT card agree with its length, read
// from the card's device beside the driver. The FAT driver turns the card read-only when it
// frees or extends a file whose chain disagrees with the length it holds: an unlink or a
// truncation that meets a free link ("deleting FAT entry beyond EOF", "invalid cluster chain"),
// a start cluster off the card ("invalid start cluster"), or a write past the clusters that it
// counted from the length into a chain that goes on ("clusters badly computed"). The exFAT
// driver does the same on a free, bad or bogus link or a loop. A file that disagrees must be
// neither written nor unlinked until the file system's check has mended its chain.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "card/direct/card_volume.hpp"

namespace dcf {

enum class ChainVerdict {
    Agrees,  // the chain is exactly what the driver counts for the file
    // FAT32, a file without length whose chain goes on past its length to the end-of-chain mark
    // (the reservation of a slot that a power cut left on the card): truncating it to its length,
    // as a take-over does, or unlinking it frees the chain as it is, without turning the card
    // read-only; only writing into it first would.
    Releasable,
    Disagrees,  // freeing or extending the file may turn the card read-only
    Unknown,    // the card cannot tell: the file is handled as it always was
};

// Whether the card's inodes may be written back (syncfs) when a file's entry does not agree, so
// that the entry is read again as the driver holds it.
enum class WriteBack { Yes, No };

// Notes for the chain tests of the catalogue now read whether the card at the root is a FAT32 or
// exFAT file system: on any other none reads a thing. Each call starts a new catalogue.
void noteCardFileSystem();

// The number of the catalogue that the last mount read (noteCardFileSystem): the chain tests
// made while it is held may share one open volume of the card, which a new mount replaces.
uint64_t catalogueNumber();

// Chain tests of files on the card at the root; the card's volume is opened at the first test.
// One per operation: the FAT is read afresh for each file, the folders each time they are
// needed.
class CardChains {
  public:
    CardChains() = default;
    CardChains(const CardChains &) = delete;
    CardChains &operator=(const CardChains &) = delete;
    ~CardChains();

    // The verdict on the plain file at path (below the root, no link followed). Agrees when its
    // entry on the card has the length that its status gives and a chain of exactly the clusters
    // that the driver counts for it (st_blocks: the length's, or more while a reservation is
    // held in memory): none and first cluster 0, or a first cluster inside the card, no cycle,
    // every link a cluster of the card, on FAT32 the last one the end-of-chain mark; on exFAT
    // the chain or run of the entry's allocated length, every cluster of it in use in the
    // bitmap. Releasable for a FAT32 file of length 0 whose chain, from a first cluster inside
    // the card, is longer than the driver counts yet ends in the end-of-chain mark. Disagrees
    // otherwise. Unknown where the card is no FAT32 or exFAT card that can be
    // read from its device (tmpfs, a folder bound over the card, an unreadable device), the file
    // is not on the card's own mount, its entry cannot be told for sure, or the entry's length
    // is not the status's (with WriteBack::No: the inode not written back yet).
    // With WriteBack::Yes an entry that does not agree is read again after the card's inodes
    // were written back; one that agrees costs no write.
    ChainVerdict verdictOf(const char *path, WriteBack writeBack);

    // The verdict on a file that nothing catalogues (debris): as verdictOf with WriteBack::Yes
    // (Releasable, which an unlink frees safely, as Agrees), and Agrees only when, besides, none of
    // its clusters is held by another entry of the root or of the folders of the card layout
    // (each mounted category's folder, camera and sub folders, the GPS folder): none starts on one,
    // and none's chain or run passes through one. A rename between folders cut short leaves two
    // entries on one chain, and a cluster that a cut left free in the FAT or the bitmap may have
    // gone to another file since; removing the debris would then free the other's data. Unknown
    // where those folders cannot be read.
    ChainVerdict debrisVerdictOf(const char *path);

  private:
    // Where a file's clusters lie, as its entry says.
    struct Extent {
        uint32_t first;
        uint64_t clusters;
        bool contiguous;  // exFAT NoFatChain: one run, no FAT chain
    };

    bool ready();
    ChainVerdict verdictOnFat(const char *folder, const char *name, const struct stat &st,
                              Extent &extent);
    ChainVerdict verdictOnExfat(const char *folder, const char *name, const struct stat &st,
                                Extent &extent);
    ChainVerdict entryVerdict(const char *folder, const char *name, const struct stat &st,
                              Extent &extent);
    ChainVerdict fileVerdict(const char *path, WriteBack writeBack, Extent &extent);
    // Clusters held by one entry of the card layout's folders: a run of them, tagged with the
    // entry's first cluster.
    struct Run {
        uint32_t owner;  // the entry's first cluster
        uint32_t first;
        uint32_t count;
    };

    bool readOwners();
    bool addOwnersOf(const char *folder);
    bool addCluster(uint32_t owner, uint32_t cluster);
    bool addRun(uint32_t owner, uint32_t first, uint64_t count);
    bool heldByAnother(const Extent &extent);

    bool entryBehind_ = false;  // the last entry read had another length than its file
    enum class State { Unopened, Open, Off };
    State state_ = State::Unopened;
    CardVolume card_;
    // The clusters of the entries of the card layout's folders, read once.
    enum class Owners { Unread, Read, Unknown };
    Owners owners_ = Owners::Unread;
    Run *runs_ = nullptr;
    std::size_t runCount_ = 0;
    std::size_t runCapacity_ = 0;
};

}  // namespace dcf
