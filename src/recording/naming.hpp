// What name allocation shares with the event move.
#pragma once

#include <cstdint>

namespace dcf {

// Bit c set: camera c has been given the current video name of the Normal category.
uint32_t videoCamMask();

}  // namespace dcf
