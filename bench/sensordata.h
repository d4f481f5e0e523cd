#pragma once

#include <QByteArray>
#include <QString>

namespace pq::bench {

// The two kinds of sensor file the benchmark feeds: code page 949 without a mark, and
// UTF-8 after a byte-order mark. Both carry a Hangul word in a kept field of every line.
enum class SourceKind { Cp949, Utf8Bom };

QString kindName(SourceKind kind);

// Writes `lines` lines of `2024-01-01,00:00:00,` and 64 fields, CR LF after each. The
// ninth sensor field is a Hangul word, the others numbers with four decimals. The same
// arguments always give the same bytes. Returns the file's size; throws on failure.
qint64 writeSensorFile(const QString& path, SourceKind kind, qsizetype lines);

// What a result file must hold, given the output of `cut -d, -f1-18` on the source: the
// same lines in code page 949 (a UTF-8 source's mark dropped), CR LF after each.
QByteArray expectedResult(const QByteArray& cutOutput, SourceKind kind);

} // namespace pq::bench
