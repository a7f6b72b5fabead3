#include "card/video_keys.hpp"

#include <cstring>

#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr std::size_t kFirstSize = 64;

// Spreads the time and number bits over the whole word (a 64-bit mix), so that keys of
// consecutive numbers do not crowd into neighbouring slots.
std::size_t spread(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
}

}  // namespace

VideoKeyTable::~VideoKeyTable() {
    sys.free(slots_);
}

// The slot that holds key, or the free slot where it would go; null while nothing is allocated.
VideoKeyTable::Slot *VideoKeyTable::slotOf(uint64_t key) const {
    if (slots_ == nullptr) return nullptr;
    for (std::size_t i = spread(key) & mask_;; i = (i + 1) & mask_) {
        Slot *slot = &slots_[i];
        if (!slot->used || slot->key == key) return slot;
    }
}

// Doubles the table (at most half full afterwards); false, the table unchanged, without memory.
bool VideoKeyTable::grow() {
    std::size_t size = slots_ == nullptr ? kFirstSize : (mask_ + 1) * 2;
    void *block = sys.malloc(size * sizeof(Slot));
    if (block == nullptr) return false;
    std::memset(block, 0, size * sizeof(Slot));
    Slot *old = slots_;
    std::size_t oldSize = old == nullptr ? 0 : mask_ + 1;
    slots_ = static_cast<Slot *>(block);
    mask_ = size - 1;
    for (std::size_t i = 0; i < oldSize; ++i) {
        if (old[i].used) *slotOf(old[i].key) = old[i];
    }
    sys.free(old);
    return true;
}

int32_t *VideoKeyTable::add(uint64_t key) {
    Slot *slot = slotOf(key);
    if (slot != nullptr && slot->used) return &slot->value;
    if ((count_ + 1) * 2 > (slots_ == nullptr ? 0 : mask_ + 1)) {
        if (!grow()) return nullptr;
        slot = slotOf(key);
    }
    *slot = Slot{.key = key, .value = -1, .used = true};
    ++count_;
    return &slot->value;
}

int32_t VideoKeyTable::find(uint64_t key) const {
    const Slot *slot = slotOf(key);
    return slot != nullptr && slot->used ? slot->value : -1;
}

}  // namespace dcf
