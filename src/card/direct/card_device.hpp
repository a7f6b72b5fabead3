// The card's block device, opened to be read beside its driver.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace dcf {

// Bytes of the boot sector that both FAT file systems keep at the start of the device.
inline constexpr std::size_t kBootSectorBytes = 512;

// Opens device read-only, without waiting for it, and reads its boot sector; the descriptor (to be
// closed by the caller) when it is the block device of cardDevice, with its length in bytes; else
// -1, with nothing left open.
int openCardDevice(const char *device, dev_t cardDevice, uint64_t &deviceBytes,
                   uint8_t (&boot)[kBootSectorBytes]);

// One block of the card's device, kept between reads of the fields in it (as the FAT is read
// while a chain is walked), until it is dropped.
class DeviceBlockCache {
  public:
    static constexpr std::size_t kBlockBytes = 4096;

    // The little-endian 32-bit value at byte at (a multiple of 4) of device, from the block kept
    // when it holds at, else from the block read now; false, with value unchanged and no block
    // kept, when the block cannot be read. Each call of one cache names the same device.
    bool read32(int device, uint64_t at, uint32_t &value);

    // Forgets the block kept: the next read takes the device as it is now.
    void drop() { blockAt_ = UINT64_MAX; }

  private:
    uint8_t block_[kBlockBytes];
    uint64_t blockAt_ = UINT64_MAX;
};

}  // namespace dcf
