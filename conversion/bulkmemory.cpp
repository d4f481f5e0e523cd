#include "bulkmemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pq {

namespace {

constexpr std::uintptr_t HugePage = std::uintptr_t(2) << 20;
constexpr std::uintptr_t SmallPage = 4096;
// Smaller buffers come from the allocator's own free lists anyway. A source read in pieces
// of a few megabytes takes its buffers again piece after piece.
constexpr qsizetype ReusedFrom = qsizetype(2) << 20;
// A conversion frees two stores (source and result) and fills two.
constexpr size_t MostKept = 4;

// Per thread: a store that goes in another thread never meets this thread's conversion.
thread_local int openScopes = 0;
std::vector<QByteArray>& kept() {
    thread_local std::vector<QByteArray> buffers;
    return buffers;
}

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

BufferReuse::BufferReuse() {
    ++openScopes;
}

BufferReuse::~BufferReuse() {
    if (--openScopes == 0)
        kept().clear();
}

QByteArray bulkBuffer(qsizetype size) {
    std::vector<QByteArray>& buffers = kept();
    if (size >= ReusedFrom && !buffers.empty()) {
        // The smallest that holds it; else the largest, grown (the allocator moves the
        // pages it has rather than copying them).
        auto best = buffers.end();
        for (auto it = buffers.begin(); it != buffers.end(); ++it) {
            if (it->capacity() >= size &&
                (best == buffers.end() || it->capacity() < best->capacity()))
                best = it;
        }
        if (best == buffers.end())
            best = std::max_element(buffers.begin(), buffers.end(),
                                    [](const QByteArray& a, const QByteArray& b) {
                                        return a.capacity() < b.capacity();
                                    });
        QByteArray buffer = std::move(*best);
        buffers.erase(best);
        buffer.resize(size);
        return buffer;
    }
    return QByteArray(size, Qt::Uninitialized);
}

void keepForReuse(QByteArray& bytes) {
    if (openScopes == 0 || bytes.capacity() < ReusedFrom || !bytes.isDetached() ||
        kept().size() >= MostKept)
        return;
    kept().push_back(std::move(bytes));
}

} // namespace pq
