// Typed tail-queue operations over the exported list heads, and the only place where records are
// made and freed. A head that was never initialised (both fields null) reads as an empty list
// and is initialised on first insertion, so zero-filled heads are harmless.
#pragma once

#include <sys/queue.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "DCF.h"
#include "catalogue/record.hpp"
#include "platform/sys.hpp"

namespace dcf {

template <class Head>
void initList(Head &head) {
    TAILQ_INIT(&head);
}

template <class Head>
bool isEmpty(const Head &head) {
    return head.tqh_first == nullptr;
}

template <class Head>
auto *firstOf(const Head &head) {
    return head.tqh_first;
}

template <class T>
T *nextOf(const T *elem) {
    return elem->link.tqe_next;
}

// The last element: the back-link of the last forward pointer, read as a head.
template <class Head>
auto *lastOf(const Head &head) {
    using T = std::remove_pointer_t<decltype(head.tqh_first)>;
    if (head.tqh_last == nullptr) return static_cast<T *>(nullptr);
    return *reinterpret_cast<const Head *>(head.tqh_last)->tqh_last;
}

// The element before elem; null for the first one.
template <class Head, class T>
T *prevOf(const T *elem) {
    return *reinterpret_cast<Head *>(elem->link.tqe_prev)->tqh_last;
}

template <class Head, class T>
void append(Head &head, T *elem) {
    if (head.tqh_last == nullptr) initList(head);
    TAILQ_INSERT_TAIL(&head, elem, link);
}

template <class Head, class T>
void insertHead(Head &head, T *elem) {
    if (head.tqh_last == nullptr) initList(head);
    TAILQ_INSERT_HEAD(&head, elem, link);
}

// Puts elem just before at, which is in a list.
template <class T>
void insertBefore(T *at, T *elem) {
    TAILQ_INSERT_BEFORE(at, elem, link);
}

template <class Head, class T>
void unlink(Head &head, T *elem) {
    TAILQ_REMOVE(&head, elem, link);
}

template <class Head>
int lengthOf(const Head &head) {
    int n = 0;
    for (auto *e = firstOf(head); e != nullptr; e = nextOf(e)) ++n;
    return n;
}

// The position rule: position n from the head is reached by following the forward link n
// times; from the tail by stepping back n times. A negative position, or one not below the
// length, finds nothing.
template <class Head>
auto *atFromHead(const Head &head, int pos) {
    auto *e = firstOf(head);
    if (pos < 0) return decltype(e){nullptr};
    for (; e != nullptr && pos > 0; --pos) e = nextOf(e);
    return e;
}

template <class Head>
auto *atFromTail(const Head &head, int pos) {
    auto *e = lastOf(head);
    if (pos < 0) return decltype(e){nullptr};
    for (; e != nullptr && pos > 0; --pos) e = prevOf<Head>(e);
    return e;
}

template <class Head>
auto *atPosition(const Head &head, int pos, bool fromTail) {
    return fromTail ? atFromTail(head, pos) : atFromHead(head, pos);
}

// The heap block that holds a record of type T: a recording's carries its true sizes.
template <class T>
struct BlockOf {
    using type = T;
};
template <>
struct BlockOf<DCF_FileInfo> {
    using type = RecordingBlock;
};
template <class T>
inline constexpr std::size_t kBlockBytes = sizeof(typename BlockOf<T>::type);

// A zeroed record from the heap, in its block, or null when no memory can be had.
template <class T>
T *newRecord() {
    void *block = sys.malloc(kBlockBytes<T>);
    if (block == nullptr) return nullptr;
    std::memset(block, 0, kBlockBytes<T>);
    return static_cast<T *>(block);
}

template <class T>
void freeRecord(T *elem) {
    sys.free(elem);
}

// Removes and frees every element. A head that held elements is left initialised and empty; a
// head that was never initialised is left as it was.
template <class Head>
void releaseList(Head &head) {
    while (auto *e = firstOf(head)) {
        unlink(head, e);
        freeRecord(e);
    }
}

// Orders a list by ascending key, keeping the order of equal keys (stable), in O(n log n) with
// no allocation: a bottom-up merge sort over the forward links, then the back-links rebuilt.
template <class Head, class Key>
void mergeSortLinks(Head &head, Key key) {
    using T = std::remove_pointer_t<decltype(head.tqh_first)>;
    T *list = head.tqh_first;
    if (list == nullptr) return;
    for (int width = 1;; width *= 2) {
        T *rest = list;
        T *merged = nullptr;
        T **tail = &merged;
        int merges = 0;
        while (rest != nullptr) {
            ++merges;
            T *left = rest;
            T *right = rest;
            int leftLen = 0;
            while (leftLen < width && right != nullptr) {
                right = right->link.tqe_next;
                ++leftLen;
            }
            int rightLen = width;
            while (leftLen > 0 || (rightLen > 0 && right != nullptr)) {
                T *take;
                if (leftLen == 0) {
                    take = right, right = right->link.tqe_next, --rightLen;
                } else if (rightLen == 0 || right == nullptr || key(left) <= key(right)) {
                    take = left, left = left->link.tqe_next, --leftLen;
                } else {
                    take = right, right = right->link.tqe_next, --rightLen;
                }
                *tail = take;
                tail = &take->link.tqe_next;
            }
            rest = right;
        }
        *tail = nullptr;
        list = merged;
        if (merges <= 1) break;
    }
    head.tqh_first = list;
    T **prev = &head.tqh_first;
    for (T *e = list; e != nullptr; e = e->link.tqe_next) {
        e->link.tqe_prev = prev;
        prev = &e->link.tqe_next;
    }
    head.tqh_last = prev;
}

// Links the n elements that elemAt(0) .. elemAt(n - 1) give, which are all the elements of head,
// into head in that order.
template <class Head, class ElemAt>
void relink(Head &head, std::size_t n, ElemAt elemAt) {
    using T = std::remove_pointer_t<decltype(head.tqh_first)>;
    T **prev = &head.tqh_first;
    for (std::size_t i = 0; i < n; ++i) {
        T *elem = elemAt(i);
        *prev = elem;
        elem->link.tqe_prev = prev;
        prev = &elem->link.tqe_next;
    }
    *prev = nullptr;
    head.tqh_last = prev;
}

}  // namespace dcf
