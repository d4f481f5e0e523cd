#pragma once

#include <QtGlobal>

namespace pq {

// How many more bytes this process can take before the kernel refuses it (an
// address-space limit) or ends it (the machine's memory runs out): the smaller of the
// memory the machine has available (MemAvailable) and what RLIMIT_AS leaves above the
// address space in use. -1 when neither can be told.
qint64 memoryBudget();

// The bytes of the machine's page cache not yet on disk (Dirty and Writeback); -1 when it
// cannot be told.
qint64 unwrittenPageCacheBytes();

} // namespace pq
