#pragma once

#include "linestore.h"

#include <QByteArray>
#include <QByteArrayView>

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

// Where a cut would stop: the first line that lacks a field it needs, found without making
// any result line, and the field number it lacks, exactly as cutLines tells them.
struct CutCheck {
    qsizetype failedLine = -1; // -1: every line can be cut
    qint64 missingField = 0;
};

// Looks at every line of `lines` as cutLines would cut it, and tells where it would stop.
CutCheck checkCut(const LineStore& lines, qint32 sensorStart, qint32 sensorCount);
// The same over a source's text as its file holds it, in bytes (code page 949 or UTF-8),
// split into lines by the sources' rule, whether the text is clean or would be decoded to
// be cut. ASCII bytes stand for themselves in both encodings and a byte above 0x7F is never
// a comma, a quote, a blank or a line break, nor decoded into one: the lines and the fields
// the cut finds in the decoded text are those found in the bytes. Nothing is decoded here.
CutCheck checkTextCut(QByteArrayView text, qint32 sensorStart, qint32 sensorCount);

// The bytes of a result file block: every line in code page 949 followed by CR LF.
// Shares the store's buffer when it already is exactly that.
QByteArray resultFileBytes(const LineStore& result);

} // namespace pq
