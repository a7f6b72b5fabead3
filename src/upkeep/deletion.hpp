// The one routine that takes a recording out of the catalogue.
#pragma once

#include "DCF.h"

namespace dcf {

// Deletes the recording of record (linked in list (db, cam)), or in a format-free category turns
// it back into a slot file. 0: the record has been unlinked and freed; otherwise the record is
// still listed and unchanged (-1, or the failing call's result).
int deleteRecord(DCF_FileInfo *record, int db, int cam);

}  // namespace dcf
