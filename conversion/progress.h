#pragma once

#include <QByteArray>
#include <QString>

namespace pq {

// How many bytes of each kept source file reached every result file of its site, so that
// the automatic run converts only what was added since. Kept per source file (its identity
// text, see SourceFile::identity), in a small file beside the settings file, replaced in
// one step so that a kill leaves the old state or the new one.
QString progressFilePath();

// The bytes of `source` already converted; 0 when nothing is known.
qint64 convertedBytes(const QByteArray& source);
// Records `bytes` as converted for `source` (0 forgets it). 0 or a code; the old state
// stays when the new one cannot be written.
int setConvertedBytes(const QByteArray& source, qint64 bytes);

} // namespace pq
