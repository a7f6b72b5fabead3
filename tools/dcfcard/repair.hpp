// dcfcard repair: mends a card that the mount refuses, as a recorder's boot does.
#pragma once

#include <ostream>

#include "config.hpp"

namespace dcfcard {

// With the recorder's configuration: refuses a card that contradicts it, else runs DCF_Repair
// with it (slot pools of a card without recordings filled to its shares) and the mount as the
// recorder makes it. Without: takes each mode from the card, refusing where a lost marker or
// category folder leaves it unproven, fills no pool. Prints the library's line for each change
// on out. 0 when the card mounts afterwards; 1 when it does not, for a refusal (nothing
// changed) or a blank card, with the reason and what to do on err.
int repairCard(int cameras, const Configuration &config, std::ostream &out, std::ostream &err);

}  // namespace dcfcard
