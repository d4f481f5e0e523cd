#include "bulkmemory.h"

#include <sys/mman.h>

#include <cstdint>

namespace pq {

namespace {

constexpr std::uintptr_t HugePage = std::uintptr_t(2) << 20;
constexpr std::uintptr_t SmallPage = 4096;

} // namespace

void adviseHugePages(void* data, qsizetype size) {
    if (size < qsizetype(4 * HugePage))
        return;
    const std::uintptr_t begin = (std::uintptr_t(data) + HugePage - 1) & ~(HugePage - 1);
    const std::uintptr_t end = (std::uintptr_t(data) + std::uintptr_t(size)) & ~(HugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void touchPages(char* data, qsizetype size) {
    if (size < qsizetype(4 * HugePage))
        return;
    volatile char* p = data;
    for (qsizetype i = 0; i < size; i += qsizetype(SmallPage))
        p[i] = 0;
    p[size - 1] = 0;
}

} // namespace pq
