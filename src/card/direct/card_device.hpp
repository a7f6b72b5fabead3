// The card's block device, opened to be read beside its driver.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace dcf {

// Opens device read-only; the descriptor (to be closed by the caller) when it is the block
// device of cardDevice, with its length in bytes; else -1, with nothing left open.
int openCardDevice(const char *device, dev_t cardDevice, uint64_t &deviceBytes);

}  // namespace dcf
