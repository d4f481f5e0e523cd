#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace pq {

// Large buffers that are filled once, front to back: a whole source file, a whole result.
// On machines where every page fault is costly (virtual machines above all), faulting in
// a few hundred huge pages instead of a hundred thousand small ones is most of the cost
// of loading a file of several hundred megabytes. Both calls are hints: where huge pages
// are not offered they change nothing, and small buffers are left alone.

// Asks the kernel to back the buffer with huge pages. Call before the buffer is written.
void adviseHugePages(void* data, qsizetype size);

// Writes one byte in every page from user space, so that the kernel's copy into the
// buffer (a read) finds the pages present instead of faulting them in one by one.
void touchPages(char* data, qsizetype size);

// While one lives, the large buffers of the stores that go (the ones the views showed
// until now) are kept for the buffers of the conversion under way instead of being given
// back: pages that went back to the system, and on a virtual machine to its host, cost
// more to get again than all the work done in them. What is not taken again is freed when
// the last one ends, so nothing is held between conversions. One pool serves every thread.
class BufferReuse {
public:
    BufferReuse();
    ~BufferReuse();
    BufferReuse(const BufferReuse&) = delete;
    BufferReuse& operator=(const BufferReuse&) = delete;
};

// A buffer of `size` bytes, its contents undefined: a kept one when there is, otherwise
// a new one.
QByteArray bulkBuffer(qsizetype size);

// Keeps `bytes` for bulkBuffer() when a BufferReuse lives, the buffer is large and
// `bytes` is its only owner; otherwise it is left as it is.
void keepForReuse(QByteArray& bytes);

} // namespace pq
