#include "linestore.h"

#include "platform/codepage.h"

#include <QStringDecoder>

namespace pq {

LineStore LineStore::fromLines(const QStringList& lines)
{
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

QString LineStore::line(qsizetype i) const
{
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

QString decodeUtf8Text(QByteArrayView bytes)
{
    return QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom)
        .decode(bytes);
}

QStringList LineStore::lines() const
{
    QStringList out;
    out.reserve(lineCount());
    for (qsizetype i = 0; i < lineCount(); ++i)
        out.append(line(i));
    return out;
}

} // namespace pq
