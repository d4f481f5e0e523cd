#include "bulkmemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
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

// One pool for the process, not per thread: a conversion's next piece is read and cut on a
// thread of its own while the stores of the piece before go on the converting thread.
struct Pool {
    std::mutex mutex;
    int openScopes = 0;
    std::vector<QByteArray> buffers;
};
Pool& pool() {
    static Pool p;
    return p;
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
    Pool& p = pool();
    const std::lock_guard lock(p.mutex);
    ++p.openScopes;
}

BufferReuse::~BufferReuse() {
    std::vector<QByteArray> freed;
    Pool& p = pool();
    {
        const std::lock_guard lock(p.mutex);
        if (--p.openScopes == 0)
            freed.swap(p.buffers); // freed outside the lock
    }
}

QByteArray bulkBuffer(qsizetype size) {
    QByteArray buffer;
    if (size >= ReusedFrom) {
        Pool& p = pool();
        const std::lock_guard lock(p.mutex);
        std::vector<QByteArray>& buffers = p.buffers;
        if (!buffers.empty()) {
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
            buffer = std::move(*best);
            buffers.erase(best);
        }
    }
    if (buffer.isNull())
        return QByteArray(size, Qt::Uninitialized);
    buffer.resize(size);
    return buffer;
}

void keepForReuse(QByteArray& bytes) {
    if (bytes.capacity() < ReusedFrom || !bytes.isDetached())
        return;
    Pool& p = pool();
    const std::lock_guard lock(p.mutex);
    if (p.openScopes == 0 || p.buffers.size() >= MostKept)
        return;
    p.buffers.push_back(std::move(bytes));
}

} // namespace pq
