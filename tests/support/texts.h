#pragma once

// Texts in the encodings the program reads, built the way its readers build them.

#include "conversion/linestore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace pq::test {

// `text` in UTF-16 with its byte order mark, big- or little-endian.
QByteArray utf16(const QString& text, bool bigEndian);

// A store of `lines` in `encoding`, built as the source reader builds one: one buffer,
// each line followed by CR LF, and a span per line that leaves the break out.
SharedLines storeOf(const QStringList& lines,
                    LineStore::Encoding encoding = LineStore::Encoding::Utf16);

} // namespace pq::test
