// The position rule as the operations apply it to the file list of one (category, camera).
#pragma once

#include "DCF.h"
#include "catalogue/list.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/table.hpp"

namespace dcf {

struct Position {
    DCF_FileInfo *record;  // null when the list is empty or the position finds no record
    bool listEmpty;        // the list has no records; its line has been written
};

// The record at pos of list (db, cam), counted from the tail or the head. An empty list is
// reported with "g_QueueHead Empty!"; a position that finds nothing writes nothing.
inline Position recordAt(int db, int cam, int pos, bool fromTail) {
    const DCF_FileQueue &list = fileList(db, cam);
    if (isEmpty(list)) {
        reportEmptyList();
        return {nullptr, true};
    }
    return {atPosition(list, pos, fromTail), false};
}

}  // namespace dcf
