// A clip under its Event name and under the name in Normal or Parking that an event move gave
// up: told from two clips that merely share camera, time and number by evidence alone, and
// settled so that the event keeps its footage under its Event name.
#pragma once

#include "card/folder_keys.hpp"

namespace dcf {

class DirectReading;

// Takes a recording out of its list and its counters, the file staying on the card.
void leaveOut(int db, int cam, DCF_FileInfo *record);

// What a recording of Normal or Parking (other) and an Event recording of the same camera, time
// and number (event) are. chained: the card is FAT32 or exFAT (or cannot tell), where two names
// of one clip are two entries on one chain, not links of one inode.
enum class Twins {
    Distinct,      // two clips: both listed
    OneClip,       // one file under both names, as the cut left it
    EventEmptied,  // the file system's check emptied the Event copy of a whole clip
    OtherEmptied,  // it emptied the other copy of a clip whole under its Event name
};
Twins judgeTwins(const KeyedClip &other, const KeyedClip &event, bool chained);

// The twins that one mount met. Those that it cannot settle at once wait until every folder was
// read, when no list changes any more under them.
class EventTwins {
  public:
    EventTwins() = default;
    EventTwins(const EventTwins &) = delete;
    EventTwins &operator=(const EventTwins &) = delete;
    ~EventTwins();

    // Meets other, of list (db, cam), and event, of Event's list of cam, which share a key. One
    // clip: other's record is left out now, its name left alone on the card. An emptied copy:
    // waits for settle. Two clips: nothing.
    void meet(int db, int cam, const KeyedClip &other, const KeyedClip &event, bool chained);

    // Once every folder was read: the record of each emptied copy is left out. Where the mount
    // may write (card, the card read directly, given), it also removes the empty entry where the
    // card showed it holds no clusters, and where the footage is under the other name, protects
    // that file first and then gives it the Event name (sub file and track following as in the
    // event move; an Event sub file emptied beside it is removed first); where the footage is
    // under the Event name, the other name's sub file goes to it where it has none. An Event
    // recording of cameras below cams without a sub file, where Event keeps them, takes the one
    // under its old name in Normal or Parking whose recording is gone. The card is written back
    // at the end. Without memory for a waiting pair, that pair is two clips.
    void settle(DirectReading *card, int cams);

  private:
    struct Emptied {
        Emptied *next;
        int cam;
        int wholeDb;
        DCF_FileInfo *whole;
        int emptyDb;
        DCF_FileInfo *empty;
        bool holdsNothing;  // the card showed that the empty entry holds no cluster
    };
    bool waiting(const DCF_FileInfo *record) const;
    void clear();

    Emptied *first_ = nullptr;
    Emptied **last_ = &first_;
};

}  // namespace dcf
