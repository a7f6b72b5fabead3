// A block of trivially copyable elements that grows by doubling, through the allocator of the
// system-call table, so that a test that fails the allocation reaches every caller.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "platform/sys.hpp"

namespace dcf {

// Makes room for one more element in block, which holds count of capacity elements: a block of
// first elements, or of twice the capacity, the count copied over and the old block freed. False
// when the allocation fails, block and capacity then as they were.
template <typename T>
bool growForOneMore(T *&block, std::size_t count, std::size_t &capacity, std::size_t first) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (count < capacity) return true;
    std::size_t grown = capacity == 0 ? first : capacity * 2;
    auto *bigger = static_cast<T *>(sys.malloc(grown * sizeof(T)));
    if (bigger == nullptr) return false;
    if (count != 0) std::memcpy(bigger, block, count * sizeof(T));
    sys.free(block);
    block = bigger;
    capacity = grown;
    return true;
}

}  // namespace dcf
