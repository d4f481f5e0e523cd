// The line splitter, the integer reader and the column cut over any line.
//
// Input: byte 0 picks the sensor start, byte 1 the sensor count, byte 2 whether the text
// is bytes or UTF-16 units; the rest is the text, cut into lines at LF.
//
// Properties:
// - every field is a range of its line, in order, and its value is that range with
//   doubled quotes folded: the split never invents a byte; outside the fields there are
//   only blanks, quotes and at most one comma between two fields, so it drops no data;
// - a split that stops after k fields gives the first k fields of the full split;
// - the cut equals a plain reference (fetch 0, 1, s+1 .. s+n; join with commas): the same
//   result lines, the same failing line and missing field number; so a result line has
//   one comma fewer than it has kept fields, plus the commas inside quoted values;
// - the look before a write (checkTextCut on the bytes, checkCut on lines) stops at the line
//   where the cut stops, with the same missing field, whether the bytes are read as code page
//   949 or as UTF-8, cut straight or decoded first;
// - the integer reader agrees with a reference built on a regular expression.

#include "fuzzcheck.h"

#include "conversion/columncut.h"
#include "conversion/intreader.h"
#include "conversion/linesplitter.h"
#include "conversion/sourcereader.h"

#include <QString>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace pq;

namespace {

template <typename Char> bool isBlank(Char c) {
    const auto u = static_cast<std::make_unsigned_t<Char>>(c);
    return u >= 1 && u <= 32;
}

template <typename Char>
std::basic_string<Char> fold(const Char* line, qsizetype begin, qsizetype end) {
    std::basic_string<Char> out;
    for (qsizetype i = begin; i < end; ++i) {
        out.push_back(line[i]);
        if (line[i] == Char('"') && i + 1 < end && line[i + 1] == Char('"'))
            ++i;
    }
    return out;
}

template <typename Char> void checkSplit(const Char* line, qsizetype length) {
    std::vector<FieldRef> fields;
    splitLine(line, length, fields);

    qsizetype previousEnd = 0;
    for (size_t k = 0; k < fields.size(); ++k) {
        const FieldRef& f = fields[k];
        PQ_CHECK(f.begin >= 0 && f.begin <= f.end && f.end <= length);
        PQ_CHECK(f.begin >= previousEnd);
        // Opened by a quote of its own, closed by a quote or the end of the line.
        const bool quoted = f.begin > previousEnd && line[f.begin - 1] == Char('"') &&
                            (f.end == length || line[f.end] == Char('"'));
        // The value copied out is the range with doubled quotes folded, nothing else.
        std::basic_string<Char> value(size_t(f.end - f.begin), Char(0));
        Char* last = copyFieldValue(line, f, value.data());
        value.resize(size_t(last - value.data()));
        PQ_CHECK(value == (f.hasDoubledQuotes
                               ? fold(line, f.begin, f.end)
                               : std::basic_string<Char>(line + f.begin, line + f.end)));
        if (!quoted) {
            PQ_CHECK(!f.hasDoubledQuotes);
            for (qsizetype i = f.begin; i < f.end; ++i)
                PQ_CHECK(line[i] != Char(',') && !isBlank(line[i]));
        }
        // Between two fields: blanks, quotes, at most one comma.
        int commas = 0;
        for (qsizetype i = previousEnd; i < f.begin; ++i) {
            PQ_CHECK(isBlank(line[i]) || line[i] == Char(',') || line[i] == Char('"'));
            commas += line[i] == Char(',');
        }
        PQ_CHECK(commas <= (k == 0 ? 0 : 1));
        previousEnd = f.end;
    }
    // After the last field: blanks and quotes, and a comma only when blanks follow it.
    qsizetype commasAfter = 0;
    for (qsizetype i = previousEnd; i < length; ++i) {
        PQ_CHECK(isBlank(line[i]) || line[i] == Char(',') || line[i] == Char('"'));
        commasAfter += line[i] == Char(',');
    }
    PQ_CHECK(commasAfter <= 1);

    for (qsizetype k = 0; k <= qsizetype(fields.size()) + 1; ++k) {
        std::vector<FieldRef> some;
        splitLine(line, length, some, k);
        PQ_CHECK(qsizetype(some.size()) == std::min<qsizetype>(k, qsizetype(fields.size())));
        for (size_t j = 0; j < some.size(); ++j)
            PQ_CHECK(some[j].begin == fields[j].begin && some[j].end == fields[j].end &&
                     some[j].hasDoubledQuotes == fields[j].hasDoubledQuotes);
    }
}

// The cut of one line the plain way.
template <typename Char> struct ReferenceCut {
    std::basic_string<Char> line;
    std::optional<qint64> missing;
};

template <typename Char>
ReferenceCut<Char> referenceCut(const Char* line, qsizetype length, qint32 start, qint32 count) {
    std::vector<FieldRef> fields;
    splitLine(line, length, fields);
    const qint64 size = qint64(fields.size());
    ReferenceCut<Char> out;
    const auto fetch = [&](qint64 number) {
        if (number < 0 || number >= size) {
            out.missing = number;
            return false;
        }
        const FieldRef& f = fields[size_t(number)];
        out.line += f.hasDoubledQuotes ? fold(line, f.begin, f.end)
                                       : std::basic_string<Char>(line + f.begin, line + f.end);
        return true;
    };
    if (!fetch(0))
        return out;
    out.line.push_back(Char(','));
    if (!fetch(1))
        return out;
    // Field numbers rise, so a missing one turns up within size + 1 steps.
    for (qint64 j = 0; j < qint64(count); ++j) {
        out.line.push_back(Char(','));
        if (!fetch(qint64(start) + 1 + j))
            return out;
    }
    return out;
}

template <typename Char>
void checkCut(const QByteArray& bytes, const std::vector<LineStore::Span>& spans, qint32 start,
              qint32 count) {
    constexpr qsizetype Unit = sizeof(Char);
    const LineStore::Encoding encoding =
        Unit == 1 ? LineStore::Encoding::Ansi : LineStore::Encoding::Utf16;
    const LineStore source(encoding, bytes, spans);
    const CutOutcome cut = cutLines(source, start, count);
    const Char* base = reinterpret_cast<const Char*>(bytes.constData());

    qsizetype expectedFailure = -1;
    qint64 expectedMissing = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const Char* line = base + spans[i].begin / Unit;
        const qsizetype length = (spans[i].end - spans[i].begin) / Unit;
        const ReferenceCut<Char> ref = referenceCut(line, length, start, count);
        if (ref.missing) {
            expectedFailure = qsizetype(i);
            expectedMissing = *ref.missing;
            break;
        }
        PQ_CHECK(qsizetype(i) < cut.result.lineCount());
        const QByteArrayView got = cut.result.lineBytes(qsizetype(i));
        PQ_CHECK(got.size() == qsizetype(ref.line.size()) * Unit);
        PQ_CHECK(std::memcmp(got.data(), ref.line.data(), size_t(got.size())) == 0);

        // Commas: one between kept fields, plus those inside the values.
        const qint64 kept = 2 + std::max<qint64>(count, 0);
        std::vector<FieldRef> fields;
        splitLine(line, length, fields);
        qint64 inside = 0;
        for (qint64 k = 0; k < kept; ++k) {
            const qint64 number = k < 2 ? k : qint64(start) + 1 + (k - 2);
            const FieldRef& f = fields[size_t(number)];
            for (qsizetype u = f.begin; u < f.end; ++u)
                inside += line[u] == Char(',');
        }
        qint64 commas = 0;
        for (size_t u = 0; u < ref.line.size(); ++u)
            commas += ref.line[u] == Char(',');
        PQ_CHECK(commas == kept - 1 + inside);
    }
    PQ_CHECK(cut.failedLine == expectedFailure);
    if (expectedFailure >= 0) {
        PQ_CHECK(cut.missingField == expectedMissing);
        PQ_CHECK(cut.result.lineCount() == expectedFailure);
    } else {
        PQ_CHECK(cut.result.lineCount() == qsizetype(spans.size()));
    }
}

// The look on the raw bytes against the cut of the lines a conversion reads from them, both
// ways of reading, in both byte encodings.
void checkLook(const QByteArray& text, qint32 start, qint32 count) {
    const CutCheck look = checkTextCut(text, start, count);
    for (const QByteArrayView head : {QByteArrayView(), QByteArrayView("\xEF\xBB\xBF")}) {
        for (const SourcePath path : {SourcePath::Auto, SourcePath::DecodeOnly}) {
            const LineStore lines = linesOfSourceText(text, head, path);
            const CutOutcome cut = cutLines(lines, start, count);
            PQ_CHECK(look.failedLine == cut.failedLine);
            PQ_CHECK(look.failedLine < 0 || look.missingField == cut.missingField);
            const CutCheck onLines = pq::checkCut(lines, start, count);
            PQ_CHECK(onLines.failedLine == cut.failedLine);
            PQ_CHECK(onLines.failedLine < 0 || onLines.missingField == cut.missingField);
        }
    }
}

std::optional<qint32> referenceInteger(const std::string& text) {
    static const std::regex pattern(R"(^ *([+-]?)(?:(\$|x|X|0x|0X)([0-9a-fA-F]+)|([0-9]+))$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern))
        return std::nullopt;
    const bool negative = m[1] == "-";
    const bool hex = m[2].matched;
    std::string digits = hex ? m[3].str() : m[4].str();
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > (hex ? 8u : 10u))
        return std::nullopt;
    const qint64 value = digits.empty() ? 0 : std::stoll(digits, nullptr, hex ? 16 : 10);
    if (hex)
        return qint32(negative ? quint32(0) - quint32(value) : quint32(value));
    const qint64 signedValue = negative ? -value : value;
    if (signedValue < std::numeric_limits<qint32>::min() ||
        signedValue > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(signedValue);
}

void checkInteger(QStringView text) {
    const std::optional<qint32> got = readInteger(text);
    std::optional<qint32> expected;
    // Only ASCII can be a number; the reference works on ASCII text.
    bool ascii = text.size() <= 64;
    std::string narrow;
    for (QChar c : text) {
        ascii = ascii && c.unicode() < 0x80 && c.unicode() != 0;
        narrow.push_back(char(c.unicode()));
    }
    if (!ascii) {
        if (text.size() <= 64) {
            // Any character outside ASCII makes it no number.
            PQ_CHECK(!got);
        }
        return;
    }
    expected = referenceInteger(narrow);
    PQ_CHECK(got == expected);
    PQ_CHECK(readIntegerOr(text, 7) == expected.value_or(7));
}

// Sensor start and count: mostly small, sometimes at the ends of the range.
qint32 parameter(uint8_t b) {
    switch (b) {
    case 0xFF:
        return std::numeric_limits<qint32>::max();
    case 0xFE:
        return std::numeric_limits<qint32>::min();
    case 0xFD:
        return std::numeric_limits<qint32>::max() - 1;
    default:
        return qint32(b % 20) - 4;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const qint32 start = parameter(data[0]);
    const qint32 count = parameter(data[1]);
    const bool wide = data[2] & 1;
    const QByteArray text(reinterpret_cast<const char*>(data + 3), qsizetype(size - 3));

    if (wide) {
        QByteArray bytes = text;
        if (bytes.size() % 2)
            bytes.chop(1);
        const char16_t* units = reinterpret_cast<const char16_t*>(bytes.constData());
        const qsizetype n = bytes.size() / 2;
        std::vector<LineStore::Span> spans;
        qsizetype begin = 0;
        for (qsizetype i = 0; i <= n; ++i) {
            if (i == n || units[i] == u'\n') {
                checkSplit(units + begin, i - begin);
                checkInteger(QStringView(units + begin, i - begin));
                spans.push_back({begin * 2, i * 2});
                begin = i + 1;
            }
        }
        checkCut<char16_t>(bytes, spans, start, count);
        const LineStore wideLines(LineStore::Encoding::Utf16, bytes, spans);
        const CutCheck look = pq::checkCut(wideLines, start, count);
        const CutOutcome cut = cutLines(wideLines, start, count);
        PQ_CHECK(look.failedLine == cut.failedLine);
        PQ_CHECK(look.failedLine < 0 || look.missingField == cut.missingField);
    } else {
        std::vector<LineStore::Span> spans;
        qsizetype begin = 0;
        for (qsizetype i = 0; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == '\n') {
                checkSplit(text.constData() + begin, i - begin);
                checkInteger(QString::fromLatin1(text.constData() + begin, i - begin));
                spans.push_back({begin, i});
                begin = i + 1;
            }
        }
        checkCut<char>(text, spans, start, count);
        checkLook(text, start, count);
    }
    return 0;
}
