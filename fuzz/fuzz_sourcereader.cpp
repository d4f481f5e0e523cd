// The source reader over any file: byte-order marks, code page 949 with invalid
// sequences, UTF-16 of odd length or with lone surrogates, every mixture of CR and LF.
//
// Input: byte 0 picks the sensor start and count; the rest is the file.
//
// Properties:
// - the byte path (SourcePath::Auto) and the decoding path (SourcePath::DecodeOnly) give
//   the same lines, the same result file bytes and the same failure (line and field);
// - the lines are those of a plain reference: the whole file decoded at once by its
//   mark, split at CR LF, CR and LF, without a final empty line;
// - no line holds a CR or an LF.

#include "fuzzcheck.h"

#include "conversion/columncut.h"
#include "conversion/sourcereader.h"
#include "platform/codepage.h"

#include <QStringDecoder>
#include <QStringList>

#include <cstdint>

using namespace pq;

namespace {

QStringList referenceLines(const QByteArray& file) {
    QString text;
    if (file.startsWith("\xFF\xFE") || file.startsWith("\xFE\xFF")) {
        // Qt's one-shot decoder drops the first mark only; a second one is text.
        QStringDecoder decoder(file.startsWith("\xFE\xFF") ? QStringDecoder::Utf16BE
                                                           : QStringDecoder::Utf16LE,
                               QStringDecoder::Flag::Stateless);
        text = decoder.decode(file);
    } else if (file.startsWith("\xEF\xBB\xBF")) {
        // Only the file's own mark goes; another one right after it is text.
        text = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                        QStringDecoder::Flag::ConvertInitialBom)
                   .decode(QByteArrayView(file).sliced(3));
    } else {
        text = ansi::decode(file);
    }
    // By hand: a regular expression refuses text with lone surrogates.
    QStringList lines;
    qsizetype begin = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('\r') && text[i] != QLatin1Char('\n'))
            continue;
        lines.append(text.mid(begin, i - begin));
        if (text[i] == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
            ++i;
        begin = i + 1;
    }
    lines.append(text.mid(begin));
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void checkLines(const LineStore& store, const QStringList& expected) {
    PQ_CHECK(store.lineCount() == expected.size());
    for (qsizetype i = 0; i < store.lineCount(); ++i) {
        const QString line = store.line(i);
        PQ_CHECK(line == expected[i]);
        PQ_CHECK(!line.contains(QLatin1Char('\r')) && !line.contains(QLatin1Char('\n')));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const qint32 start = qint32(data[0] & 0x0F) - 2;
    const qint32 count = qint32(data[0] >> 4) - 2;
    const QByteArray file(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const LineStore viaBytes = linesFromSourceBytes(file, SourcePath::Auto);
    const LineStore viaDecoding = linesFromSourceBytes(file, SourcePath::DecodeOnly);
    const QStringList expected = referenceLines(file);
    checkLines(viaBytes, expected);
    checkLines(viaDecoding, expected);

    const CutOutcome a = cutLines(viaBytes, start, count);
    const CutOutcome b = cutLines(viaDecoding, start, count);
    PQ_CHECK(a.failedLine == b.failedLine);
    PQ_CHECK(a.missingField == b.missingField);
    PQ_CHECK(a.result.lineCount() == b.result.lineCount());
    PQ_CHECK(resultFileBytes(a.result) == resultFileBytes(b.result));
    for (qsizetype i = 0; i < a.result.lineCount(); ++i)
        PQ_CHECK(a.result.line(i) == b.result.line(i));
    return 0;
}
