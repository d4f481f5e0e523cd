/*
 * Encodes texts as marked UTF-16 in either byte order, or as a line store whose spans point into
 * one shared buffer.
 */
#include "texts.h"

#include "platform/codepage.h"

#include <memory>
#include <vector>

namespace pq::test {

QByteArray utf16(const QString& text, bool bigEndian) {
    QByteArray out(bigEndian ? "\xFE\xFF" : "\xFF\xFE", 2);
    for (QChar c : text) {
        const char hi = char(c.unicode() >> 8);
        const char lo = char(c.unicode() & 0xFF);
        out.append(bigEndian ? hi : lo);
        out.append(bigEndian ? lo : hi);
    }
    return out;
}

SharedLines storeOf(const QStringList& lines, LineStore::Encoding encoding) {
    QByteArray bytes;
    std::vector<LineStore::Span> spans;
    for (const QString& line : lines) {
        const qsizetype begin = bytes.size();
        switch (encoding) {
        case LineStore::Encoding::Ansi:
            bytes += pq::ansi::encode(line);
            break;
        case LineStore::Encoding::Utf8:
            bytes += line.toUtf8();
            break;
        case LineStore::Encoding::Utf16:
            // size() counts 16-bit units, hence two bytes each, in the machine's own byte order.
            bytes.append(reinterpret_cast<const char*>(line.utf16()), line.size() * 2);
            break;
        }
        // Taken before the break is added: "ab" in UTF-8 gives 0 to 2, and the next line begins at
        // 4.
        spans.push_back({begin, bytes.size()});
        bytes += "\r\n";
    }
    return std::make_shared<const LineStore>(encoding, std::move(bytes), std::move(spans));
}

} // namespace pq::test
