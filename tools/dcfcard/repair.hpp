// dcfcard repair: mends a card that the mount refuses, as a recorder's boot does.
#pragma once

#include <ostream>

namespace dcfcard {

// Reads the layout as far as the card still has it, runs DCF_Repair and then the mount (with its
// own clean-ups), printing the library's line for each change on out. 0 when the card mounts
// afterwards; 1 when it does not, or for a blank card, with the reason on err.
int repairCard(int cameras, std::ostream &out, std::ostream &err);

}  // namespace dcfcard
