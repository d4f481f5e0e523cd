#pragma once

#include <QtGlobal>

namespace pq {

// The bytes of the machine's page cache not yet on disk (Dirty and Writeback); -1 when it
// cannot be told.
qint64 unwrittenPageCacheBytes();

} // namespace pq
