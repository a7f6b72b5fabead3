// Which slot numbers the slot records of each (category, camera) name, kept beside the slot lists,
// which grow and shrink only through appendSlot and unlinkSlot: a deletion that recycles a
// recording learns whether a slot name is listed, and the lowest number that is not, without
// walking the list. A record counts by the
// number of its name when that is ".FREE" and the number as the slot path rule writes it (decimal,
// no leading zeros); a slot file named otherwise (".FREE01") bears no name the rule can form.
#pragma once

#include "DCF.h"

namespace dcf {

// Appends slot to the slot list of (db, cam), or unlinks it from there, with its number.
void appendSlot(int db, int cam, DCF_FreeFile *slot);
void unlinkSlot(int db, int cam, DCF_FreeFile *slot);
// The slot list of (db, cam) has been emptied.
void forgetSlotNumbers(int db, int cam);

// Whether a slot record of (db, cam) names slot number n.
bool slotNumberListed(int db, int cam, int n);
// The lowest number from `from` (at least 0) on that no slot record of (db, cam) names; -1 when
// every number up to INT_MAX - 1 is named.
int nextUnlistedSlotNumber(int db, int cam, int from);

}  // namespace dcf
