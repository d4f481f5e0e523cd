#include "linestore.h"

#include "bulkmemory.h"
#include "filelines.h"
#include "platform/codepage.h"

#include <QStringDecoder>

#include <algorithm>

namespace pq {

LineStore::~LineStore() {
    keepForReuse(m_bytes);
}

LineStore LineStore::fromLines(const QStringList& lines) {
    QByteArray bytes;
    std::vector<Span> spans;
    spans.reserve(size_t(lines.size()));
    for (const QString& l : lines) {
        const qsizetype begin = bytes.size();
        bytes.append(reinterpret_cast<const char*>(l.utf16()), l.size() * 2);
        spans.push_back({begin, bytes.size()});
    }
    return LineStore(Encoding::Utf16, std::move(bytes), std::move(spans));
}

LineStore::LineStore(std::shared_ptr<const FileLines> file) : m_file(std::move(file)) {}

qsizetype LineStore::fileLineCount() const {
    return m_file->lineCount();
}

// The run read for a line stays with the file's lines at least until the next line is asked
// for, which is as long as a line's bytes are looked at here.
QByteArrayView LineStore::fileLineBytes(qsizetype i) const {
    const auto [run, local] = m_file->lineAt(i);
    return run->isEmpty() ? QByteArrayView() : run->lineBytes(local);
}

QString LineStore::line(qsizetype i) const {
    if (m_file) {
        const auto [run, local] = m_file->lineAt(i);
        return run->isEmpty() ? QString() : run->line(local);
    }
    const QByteArrayView b = lineBytes(i);
    switch (m_encoding) {
    case Encoding::Ansi:
        return ansi::decode(b);
    case Encoding::Utf8:
        return decodeUtf8Text(b);
    case Encoding::Utf16:
        return QString(reinterpret_cast<const QChar*>(b.data()), b.size() / 2);
    }
    return {};
}

namespace {

// Bytes and UTF-16 units of the character at p (stores hold only clean text in the code
// page and in UTF-8; anything else was decoded to UTF-16 when read).
std::pair<int, int> characterAt(LineStore::Encoding encoding, const char* p, const char* end) {
    if (encoding == LineStore::Encoding::Ansi)
        return {ansi::cleanAnsiCharLength(p, end), 1};
    const unsigned char b = static_cast<unsigned char>(*p);
    const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return {int(std::min<qsizetype>(length, end - p)), length == 4 ? 2 : 1};
}

} // namespace

LineStore::UnitIndex LineStore::indexLine(qsizetype i, qsizetype step) const {
    if (m_file) {
        const auto [run, local] = m_file->lineAt(i);
        return run->isEmpty() ? UnitIndex{} : run->indexLine(local, step);
    }
    UnitIndex index;
    index.step = std::max<qsizetype>(1, step);
    const QByteArrayView b = lineBytes(i);
    if (m_encoding == Encoding::Utf16) {
        index.length = b.size() / 2;
        return index;
    }
    const char* const begin = b.data();
    const char* const end = begin + b.size();
    qsizetype unit = 0;
    qsizetype nextMark = 0;
    for (const char* p = begin; p < end;) {
        if (unit >= nextMark) {
            index.marks.push_back({unit, p - begin});
            nextMark = (unit / index.step + 1) * index.step;
        }
        // ASCII runs, the usual content of a giant line, one byte at a time but no table.
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            ++unit;
            continue;
        }
        const auto [bytes, units] = characterAt(m_encoding, p, end);
        p += bytes;
        unit += units;
    }
    index.length = unit;
    return index;
}

QString LineStore::lineSlice(qsizetype i, const UnitIndex& index, qsizetype from,
                             qsizetype count) const {
    if (m_file) {
        const auto [run, local] = m_file->lineAt(i);
        return run->isEmpty() ? QString() : run->lineSlice(local, index, from, count);
    }
    from = std::clamp<qsizetype>(from, 0, index.length);
    count = std::clamp<qsizetype>(count, 0, index.length - from);
    const QByteArrayView b = lineBytes(i);
    if (m_encoding == Encoding::Utf16)
        return QString(reinterpret_cast<const QChar*>(b.data()) + from, count);
    if (count == 0 || index.marks.empty())
        return {};
    // The last mark at or before `from`, then character by character to the range.
    auto mark = std::upper_bound(index.marks.begin(), index.marks.end(), from,
                                 [](qsizetype u, const auto& m) { return u < m.first; });
    --mark;
    const char* const end = b.data() + b.size();
    const char* p = b.data() + mark->second;
    qsizetype unit = mark->first;
    const auto advance = [&](qsizetype target) {
        while (p < end) {
            const auto [bytes, units] = characterAt(m_encoding, p, end);
            if (unit + units > target)
                break;
            p += bytes;
            unit += units;
        }
    };
    advance(from);
    const char* const first = p;
    const qsizetype firstUnit = unit;
    advance(from + count);
    if (unit < from + count && p < end) // ends inside a pair: take the whole pair
        p += characterAt(m_encoding, p, end).first;
    const QByteArrayView part(first, p - first);
    const QString text = m_encoding == Encoding::Ansi ? ansi::decode(part) : decodeUtf8Text(part);
    return text.mid(from - firstUnit, count);
}

QString decodeUtf8Text(QByteArrayView bytes) {
    return QStringDecoder(QStringDecoder::Utf8,
                          QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom)
        .decode(bytes);
}

QStringList LineStore::lines() const {
    QStringList out;
    out.reserve(lineCount());
    for (qsizetype i = 0; i < lineCount(); ++i)
        out.append(line(i));
    return out;
}

} // namespace pq
