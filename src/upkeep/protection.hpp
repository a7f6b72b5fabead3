// Protection of one recording, for the mount that protects an event whose move it finishes.
#pragma once

#include "DCF.h"

namespace dcf {

// Protects the record's file as DCF_ProtectFileFromTailByIdx does, on the card (written back)
// and in the record's mode: 0 when both hold it or the record already did, else the failing
// call's result with the file put back and the record unchanged.
int protectRecording(DCF_FileInfo &record);

}  // namespace dcf
