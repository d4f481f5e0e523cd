#pragma once

#include "linestore.h"

#include <QByteArray>

namespace pq {

struct CutOutcome {
    // One result line per source line cut so far: fields 0 and 1, then fields
    // s+1 .. s+n, joined with single commas, values unchanged. In the store's bytes
    // every line is followed by CR LF, so an Ansi result is also the file block.
    LineStore result;
    // -1 when every line was cut; otherwise the field number that line `failedLine`
    // did not have ("List index out of bounds (%d)").
    qsizetype failedLine = -1;
    qint64 missingField = 0;
};

// Cuts every line of `source`. The result is in the source's encoding, except that a
// UTF-8 result whose characters all have their own code page characters is kept in the
// code page (the same text, and already the bytes of the result files).
CutOutcome cutLines(const LineStore& source, qint32 sensorStart, qint32 sensorCount);

// The bytes of a result file block: every line in code page 949 followed by CR LF.
// Shares the store's buffer when it already is exactly that.
QByteArray resultFileBytes(const LineStore& result);

} // namespace pq
