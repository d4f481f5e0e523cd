#pragma once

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

} // namespace pq
