#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <memory>
#include <utility>
#include <vector>

namespace pq {

class FileLines;

// Whole lines of text kept as one byte buffer with line offsets, so a file of a
// million lines is one allocation plus a table, never a string per line.
class LineStore {
public:
    // How the bytes of a line turn into characters.
    enum class Encoding {
        Ansi,  // code page 949
        Utf8,  // UTF-8
        Utf16, // UTF-16 in the machine's byte order (each span is an even byte range)
    };

    struct Span {
        qsizetype begin; // byte offset of the line's first byte
        qsizetype end;   // byte offset just after its last byte (line break excluded)
    };

    LineStore() = default;
    // `crLfBlock`: the buffer is exactly its lines, each followed by CR LF (a cut result),
    // so it is a result file's block as it stands.
    LineStore(Encoding encoding, QByteArray bytes, std::vector<Span> spans,
              bool fitsCodePage = false, bool crLfBlock = false)
        : m_encoding(encoding), m_bytes(std::move(bytes)), m_spans(std::move(spans)),
          m_fitsCodePage(fitsCodePage), m_crLfBlock(crLfBlock) {}
    // Its buffer may go to the conversion under way (BufferReuse).
    ~LineStore();
    LineStore(LineStore&&) = default;
    LineStore& operator=(LineStore&&) = default;
    LineStore(const LineStore&) = default;
    LineStore& operator=(const LineStore&) = default;
    // A store of ready-made lines (placeholders, tests), kept as UTF-16.
    static LineStore fromLines(const QStringList& lines);
    // A store whose lines stay in their file and are read when asked for (a view's of a
    // large source or result): it has no buffer and no spans of its own.
    explicit LineStore(std::shared_ptr<const FileLines> file);

    Encoding encoding() const { return m_encoding; }
    // UTF-8 lines whose every character has its own clean code page sequence that decodes
    // back to it (ansi::utf8RoundTrips): their code page bytes are the same text.
    bool fitsCodePage() const { return m_fitsCodePage; }
    bool isCrLfBlock() const { return m_crLfBlock; }
    qsizetype lineCount() const { return m_file ? fileLineCount() : qsizetype(m_spans.size()); }
    bool isEmpty() const { return lineCount() == 0; }
    const QByteArray& bytes() const { return m_bytes; }
    const std::vector<Span>& spans() const { return m_spans; }
    QByteArrayView lineBytes(qsizetype i) const {
        if (m_file)
            return fileLineBytes(i);
        const Span& s = m_spans[size_t(i)];
        return QByteArrayView(m_bytes.constData() + s.begin, s.end - s.begin);
    }
    // Line i decoded to UTF-16 (for display and tests; not for bulk work).
    QString line(qsizetype i) const;

    // Where a long line's UTF-16 units lie in its bytes, every `step` units, so a part of
    // it can be decoded without the rest (a view shows a few thousand characters of a
    // line of millions). Built in one pass over the line's bytes, no decoding.
    struct UnitIndex {
        qsizetype length = 0; // the line's length in UTF-16 units
        qsizetype step = 0;
        // (unit, byte offset in the line) of the first character starting at or after
        // each multiple of `step`; empty for UTF-16, where the offset is twice the unit.
        std::vector<std::pair<qsizetype, qsizetype>> marks;
    };
    UnitIndex indexLine(qsizetype i, qsizetype step) const;
    // Units [from, from + count) of line i, clamped to the line. A surrogate pair cut by
    // either end gives its half.
    QString lineSlice(qsizetype i, const UnitIndex& index, qsizetype from, qsizetype count) const;
    QStringList lines() const;

private:
    qsizetype fileLineCount() const;
    QByteArrayView fileLineBytes(qsizetype i) const;

    Encoding m_encoding = Encoding::Utf16;
    QByteArray m_bytes;
    std::vector<Span> m_spans;
    bool m_fitsCodePage = false;
    bool m_crLfBlock = false;
    std::shared_ptr<const FileLines> m_file;
};

using SharedLines = std::shared_ptr<const LineStore>;

// UTF-8 to UTF-16 keeping every U+FEFF: a file's own mark is taken off before this, and
// one that starts a line or a piece of the text is text (QString::fromUtf8 drops it).
QString decodeUtf8Text(QByteArrayView bytes);

} // namespace pq
