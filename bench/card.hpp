// The benchmark's own virtual card: a private mount namespace with tmpfs over /mnt and a fresh
// tmpfs at /mnt/mmc per scenario, plus a second tmpfs at /mnt/flr (same path length) where the
// floor of a scenario that changes the card keeps its own copy. Nothing here ever runs outside
// such a namespace: the program refuses to start when it cannot be made.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

inline constexpr std::size_t kMiB = 1024 * 1024;
inline constexpr const char *kCardRoot = "/mnt/mmc";
inline constexpr const char *kFloorRoot = "/mnt/flr";

// Enters the private namespace once; exits the process with a message when it cannot.
void enterPrivateNamespace();

// Mounts a fresh, empty tmpfs of `bytes` at root (kCardRoot or kFloorRoot), replacing any
// earlier one.
void freshCard(const char *root, std::size_t bytes);

// The order in which a camera folder yields its recordings.
enum class Order { Ascending, Descending, Random };
const char *orderName(Order order);

// Sequence numbers 0 .. n-1 in the given order (Random: a fixed shuffle).
std::vector<long> sequence(long n, Order order);

// The recording name of sequence number seq in category db: prefix, a time that grows with the
// number (one minute apart), the number, the extension ("jpg" in Photo, else "mp4").
std::string recordingName(int db, long seq);

// What a card holds, per camera folder of every mounted category.
struct CardContent {
    long recordings = 0;  // per camera folder
    Order order = Order::Ascending;
    bool subFiles = false;    // a sub file beside every recording, sub folders made
    long slots = 0;           // ".FREEn" files per camera folder (format-free categories)
    long slotBytes = 0;       // space reserved in each slot file
    bool onlyNormal = false;  // recordings only in Normal (the other folders stay empty)
};

// Lays out folders and markers for the current g_sDB flags under root, plus GPSdata, and fills
// the camera folders so that reading one yields its slot files by number, then its recordings
// in the given order, as on a card written in that order (tmpfs itself lists newest first).
void buildCard(const char *root, const CardContent &content);

// Creates an empty regular file (one mknod); false on failure.
bool makeFile(const char *path);

}  // namespace bench
