// Scenario 5: peak heap of a mount of 4 x 2 x n recordings.
//
// Every block the library takes through the seam is counted with its chunk size; at each such
// allocation the allocator's own statistics (mallinfo2: bytes in use in the arena plus mmapped
// blocks) are sampled as well, so what the C library allocates behind the seam during the scan
// (directory streams and the like) is in the peak too.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "DCF.h"
#include "card.hpp"
#include "catalogue/list.hpp"
#include "platform/sys.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

std::size_t g_live, g_peakLive, g_heapBase, g_peakHeap;

std::size_t heapInUse() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// glibc keeps one size word in front of each block.
std::size_t chunkOf(void *block) {
    return malloc_usable_size(block) + sizeof(std::size_t);
}

void *countingMalloc(std::size_t size) {
    void *block = std::malloc(size);
    if (block != nullptr) {
        g_live += chunkOf(block);
        g_peakLive = std::max(g_peakLive, g_live);
        g_peakHeap = std::max(g_peakHeap, heapInUse() - g_heapBase);
    }
    return block;
}

void countingFree(void *block) {
    if (block != nullptr) g_live -= chunkOf(block);
    std::free(block);
}

}  // namespace

void memoryScenario(const Options &options, Report &report) {
    const long n = options.memorySize;
    configureCategories(false, false);
    CardContent content;
    content.recordings = n;
    progress("memory: mount of 4 x 2 x %ld", n);
    freshCard(kCardRoot, 64 * kMiB);
    buildCard(kCardRoot, content);

    void *probe = std::malloc(dcf::kBlockBytes<DCF_FileInfo>);
    const std::size_t chunk = chunkOf(probe);
    std::free(probe);

    malloc_trim(0);
    g_live = g_peakLive = g_peakHeap = 0;
    g_heapBase = heapInUse();
    dcf::sys.malloc = countingMalloc;
    dcf::sys.free = countingFree;
    int rc = DCF_Mount(DCF_CAM_NUM);
    g_peakHeap = std::max(g_peakHeap, heapInUse() - g_heapBase);
    DCF_UnMount();
    dcf::restoreSyscalls();
    if (rc != 0) fail("memory: mount failed");

    Memory m;
    m.records = 8 * n;
    m.recordSize = static_cast<long>(dcf::kBlockBytes<DCF_FileInfo>);
    m.chunk = static_cast<long>(chunk);
    // The heap holds at least the live blocks (allocators without statistics report 0).
    m.peakHeap = static_cast<double>(std::max(g_peakHeap, g_peakLive));
    m.peakRecords = static_cast<double>(g_peakLive);
    m.budget = static_cast<double>(m.records) * static_cast<double>(chunk) + 4.0 * kMiB;
    report.setMemory(m);
    restoreTable();
}

}  // namespace bench
