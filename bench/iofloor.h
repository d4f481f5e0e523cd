#pragma once

#include <QString>

namespace pq::bench {

// The I/O floor of one conversion, in a process of its own: what no conversion of a source
// into two result files can do without. Reads the whole of `source` and writes the bytes of
// `result` (read beforehand, untimed) to `out1` and `out2`, each written past the page cache
// (direct writes in 8 MB pieces, the unaligned end through it) and synced, as the program
// writes its result files. No decoding, no cutting. Prints the microseconds it took on its
// last line; answers 0, or 1 on a failure.
int ioFloorChild(const QString& source, const QString& result, const QString& out1,
                 const QString& out2);

} // namespace pq::bench
