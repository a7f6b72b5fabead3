// What a video shares with its track and with its other name after a cut inside an event move:
// its time and sequence number, as one key, and a table that finds such keys in one probe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dcf {

// The key of a video: its sequence number and the time key of its name.
inline uint64_t videoKey(int index, uint32_t timeKey) {
    return static_cast<uint64_t>(static_cast<uint32_t>(index)) << 32 | timeKey;
}

// Video keys, each with a value of the caller's (an entry number), in open addressing; it grows
// as keys are added. Without memory it stops growing and says so, and finds what it holds.
class VideoKeyTable {
  public:
    VideoKeyTable() = default;
    VideoKeyTable(const VideoKeyTable &) = delete;
    VideoKeyTable &operator=(const VideoKeyTable &) = delete;
    ~VideoKeyTable();

    // The value slot of key, made (holding -1) when key is new; null when no memory can be had
    // for a new key.
    int32_t *add(uint64_t key);
    // The value of key, or -1 when the table does not hold it.
    int32_t find(uint64_t key) const;
    bool empty() const { return count_ == 0; }

  private:
    struct Slot {
        uint64_t key;
        int32_t value;
        bool used;
    };
    bool grow();
    Slot *slotOf(uint64_t key) const;

    Slot *slots_ = nullptr;
    std::size_t mask_ = 0;  // table size - 1 (a power of two), 0 while nothing is allocated
    std::size_t count_ = 0;
};

}  // namespace dcf
