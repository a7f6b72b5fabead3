// The renames of the event move, shared with the mount that finishes a move which a power cut
// and the file system's check left half done.
#pragma once

#include "DCF.h"

namespace dcf {

// Whether the card was written back before the first rename of a move, and whether anything was
// renamed since, to be written back before the move is done.
struct MoveWriteback {
    bool settled = false;
    bool renamed = false;
};

// Writes the card back once before a move's first change on it: the recording, its sub and track
// files reach the card under their old names, and the card's block device holds nothing older
// than the move, so that no writeback of older changes carries a block of the move early.
void settleBeforeRename(MoveWriteback &writeback);

// What becomes of a moved recording's track: it keeps its name, it follows (else the recording
// goes back to its old name), or it follows where it can.
enum class TrackRule { Stays, MustFollow, MayFollow };

// Gives the recording of camera cam in srcDb the name of dstDb (its prefix) in dstDb's folder:
// the file renamed, never onto another, and written back under its new name; its track as track
// says; its sub file where srcDb keeps them; the record's paths
// and the fileCount and usedSize of both categories. The record's place in the lists is the
// caller's. False, record and counters as they were, when the file stays under its old name.
bool moveRecording(DCF_FileInfo &record, int srcDb, int dstDb, int cam, TrackRule track,
                   MoveWriteback &writeback);

// Moves the sub file of a record from srcDb's sub folder of cam to dstDb's under dstDb's prefix
// ("mv sub ... to ..."), never onto another, written back under its new name: true when it was
// renamed. The sub size moves from srcDb's usedSize to dstDb's either way, and subPath keeps
// naming the sub file where it really is.
bool moveSubFile(DCF_FileInfo &record, int srcDb, int dstDb, int cam);

// Writes the card back where anything was renamed: the old names' removal reaches the card.
void finishMove(const MoveWriteback &writeback);

}  // namespace dcf
