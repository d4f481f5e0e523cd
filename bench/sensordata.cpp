/*
 * Generates the sensor files the benchmark feeds and works out what the results must hold. One
 * seeded generator first fills a table of Hangul words and then supplies a value for each field,
 * so the order of the draws is part of the file's content. The expected result starts from the
 * output of `cut` and takes a separate route to the same bytes.
 */
#include "sensordata.h"

#include "platform/codepage.h"

#include <QFile>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace pq::bench {

namespace {

constexpr int SensorFields = 64;
// Both numbers count from 0: with date and time as 0 and 1, this is the eleventh field for `cut`,
// inside its 1 to 18.
constexpr int HangulField = 8; // among the sensor fields; field 10 of the line, kept

// A fixed-seed generator, so every run measures the same bytes.
class Random {
public:
    // A linear congruential step that relies on unsigned arithmetic wrapping at 64 bits. The shift
    // returns the upper 31 bits, as the low bits of such a generator repeat after short periods.
    quint32 next() {
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return quint32(m_state >> 33);
    }

private:
    quint64 m_state = 0x5EED5EEDULL;
};

// Hangul words of two to four syllables over the whole syllable block, so the extended
// part of the code page (trail bytes from 0x41) is written as often as the classic part.
std::vector<QByteArray> hangulWords(SourceKind kind, Random& random) {
    // The draws do not depend on `kind`, so both kinds of file hold the same text and differ only
    // in encoding and mark.
    std::vector<QByteArray> words;
    for (int w = 0; w < 997; ++w) {
        QString word;
        const int syllables = 2 + int(random.next() % 3);
        for (int s = 0; s < syllables; ++s)
            word.append(QChar(char16_t(0xAC00 + random.next() % 11172)));
        words.push_back(kind == SourceKind::Cp949 ? ansi::encode(word) : word.toUtf8());
    }
    return words;
}

// Writes 6 or 7 characters without a terminator and returns the new end; the caller provides the
// room. 123456 becomes `12.3456` and 50007 becomes `5.0007`. The value must stay below 1000000,
// since the whole part has two digits at most.
char* appendNumber(char* out, quint32 value) {
    // 0.0000 .. 99.9999
    const quint32 whole = value / 10000;
    const quint32 fraction = value % 10000;
    if (whole >= 10)
        *out++ = char('0' + whole / 10);
    *out++ = char('0' + whole % 10);
    *out++ = '.';
    *out++ = char('0' + fraction / 1000);
    *out++ = char('0' + fraction / 100 % 10);
    *out++ = char('0' + fraction / 10 % 10);
    *out++ = char('0' + fraction % 10);
    return out;
}

} // namespace

QString kindName(SourceKind kind) {
    return kind == SourceKind::Cp949 ? QStringLiteral("cp949") : QStringLiteral("UTF-8+BOM");
}

qint64 writeSensorFile(const QString& path, SourceKind kind, qsizetype lines) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot create " + path.toStdString());
    Random random;
    const std::vector<QByteArray> words = hangulWords(kind, random);
    QByteArray buffer(qsizetype(8) << 20, Qt::Uninitialized);
    char* const begin = buffer.data();
    char* out = begin;
    if (kind == SourceKind::Utf8Bom) {
        const char mark[] = "\xEF\xBB\xBF";
        out = std::copy(mark, mark + 3, out);
    }
    const char stamp[] = "2024-01-01,00:00:00";
    for (qsizetype i = 0; i < lines; ++i) {
        // Checked once a line, so 4096 must cover the longest: 19 for the stamp, 64 commas, 63
        // numbers of 7, a word of up to 12 bytes in UTF-8 and the line end make 538.
        if (buffer.size() - (out - begin) < 4096) {
            if (file.write(begin, out - begin) != out - begin)
                throw std::runtime_error("cannot write " + path.toStdString());
            out = begin;
        }
        // The - 1 leaves out the string's closing zero byte.
        out = std::copy(stamp, stamp + sizeof stamp - 1, out);
        for (int f = 0; f < SensorFields; ++f) {
            *out++ = ',';
            // Drawn for the Hangul field as well, where it picks the word.
            const quint32 value = random.next() % 1000000;
            if (f == HangulField) {
                const QByteArray& word = words[value % words.size()];
                out = std::copy(word.begin(), word.end(), out);
            } else {
                out = appendNumber(out, value);
            }
        }
        *out++ = '\r';
        *out++ = '\n';
    }
    // The rest of the buffer goes out here; the flush brings write errors to light before the size
    // is reported.
    if (file.write(begin, out - begin) != out - begin || !file.flush())
        throw std::runtime_error("cannot write " + path.toStdString());
    return file.size();
}

QByteArray expectedResult(const QByteArray& cutOutput, SourceKind kind) {
    QByteArray text = cutOutput;
    if (kind == SourceKind::Utf8Bom) {
        if (text.startsWith("\xEF\xBB\xBF"))
            text.remove(0, 3);
        // Through UTF-16 and the code page's own encoder: independent of the byte paths.
        text = ansi::encode(QString::fromUtf8(text));
    }
    QByteArray out;
    // One more byte for each LF that becomes CR LF, and two for a last line without one.
    out.reserve(text.size() + text.count('\n') + 2);
    qsizetype from = 0;
    while (from < text.size()) {
        // Searching bytes is sound in code page 949, whose trail bytes start at 0x41 and so are
        // never an LF. `a\nb` gives two lines, both ended with CR LF; a closing LF adds no empty
        // line.
        qsizetype lf = text.indexOf('\n', from);
        if (lf < 0)
            lf = text.size();
        out.append(text.constData() + from, lf - from);
        out.append("\r\n", 2);
        from = lf + 1;
    }
    return out;
}

} // namespace pq::bench
