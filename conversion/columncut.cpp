#include "columncut.h"

#include "bulkmemory.h"
#include "linebreaks.h"
#include "linesplitter.h"
#include "platform/codepage.h"

#include <QStringView>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace pq {

namespace {

using Encoding = LineStore::Encoding;

// Which field a line of `count` fields lacks, if any (-1 is a field number here). Field 0
// is fetched before field 1, then the sensor fields s+1 .. s+n in order.
std::optional<qint64> missingField(qsizetype count, qint64 first, qint64 sensors) {
    if (count < 1)
        return 0;
    if (count < 2)
        return 1;
    if (sensors <= 0)
        return std::nullopt;
    if (first < 0)
        return first;
    if (first + sensors > count)
        return std::max<qint64>(first, count);
    return std::nullopt;
}

// The fields a cut keeps, and how many of a line's fields it has to find: splitting stops
// at the last field asked for, as a field never depends on later text. One rule for the
// cut and for the check.
struct KeptFields {
    KeptFields(qint32 sensorStart, qint32 sensorCount)
        : first(qint64(sensorStart) + 1), sensors(std::max<qint64>(sensorCount, 0)),
          limit(qsizetype(
              std::min<qint64>(sensors > 0 && first >= 0 ? std::max<qint64>(2, first + sensors) : 2,
                               std::numeric_limits<qsizetype>::max()))) {}
    qint64 first;    // the first sensor field's number
    qint64 sensors;  // how many sensor fields
    qsizetype limit; // the fields of a line to find
    // Plain lines of bytes are cut by their commas alone up to this many fields.
    static constexpr qsizetype PlainLimit = 4096;
};

// The number of fields of a line, up to `limit`: what splitLine finds, by the same way the
// cut finds them (plainFieldEnds first on bytes). `ends` has room for the limit when it is
// at most KeptFields::PlainLimit.
template <typename Char>
qsizetype fieldCount(const Char* line, qsizetype length, qsizetype limit, qsizetype* ends,
                     std::vector<FieldRef>& fields) {
    if constexpr (sizeof(Char) == 1) {
        if (limit <= KeptFields::PlainLimit) {
            if (const qsizetype count = plainFieldEnds(line, length, limit, ends); count >= 0)
                return count;
        }
    }
    splitLine(line, length, fields, limit);
    return qsizetype(fields.size());
}

// Copies units [begin, end) of a line.
template <typename Char>
inline Char* copyUnits(const Char* line, qsizetype begin, qsizetype end, Char* out) {
    std::memcpy(out, line + begin, size_t(end - begin) * sizeof(Char));
    return out + (end - begin);
}

// The kept fields of a plain line (see plainFieldEnds): fields 0 and 1, then the sensor
// fields first .. first + sensors - 1 (first >= 2), one run of the line's text each, or
// one in all when the sensors follow field 1. Exactly what the field by field copy below
// makes of such a line.
template <typename Char>
Char* copyPlainFields(const Char* line, const qsizetype* ends, qint64 first, qint64 sensors,
                      Char* out) {
    if (sensors == 0)
        return copyUnits(line, 0, ends[1], out);
    const qsizetype last = ends[first + sensors - 1];
    if (first == 2)
        return copyUnits(line, 0, last, out);
    out = copyUnits(line, 0, ends[1], out);
    *out++ = Char(',');
    return copyUnits(line, ends[first - 1] + 1, last, out);
}

// A UTF-8 result whose every character has its own clean code page sequence is turned
// into the code page in place, line by line (a character never grows), and becomes the
// file block itself: no second buffer, and no conversion per result file. Its lines
// decode to exactly the same text, so the view shows the same. False (nothing changed)
// otherwise; ASCII stays as it is, being the same bytes in both.
bool turnIntoCodePage(QByteArray& block, std::vector<LineStore::Span>& spans) {
    if (ansi::isAscii(block) || !ansi::utf8RoundTrips(block))
        return false;
    char* const data = block.data();
    qsizetype written = 0;
    for (LineStore::Span& s : spans) {
        // Well-formed (checked above), so this cannot fail; the line break after it is
        // written no further than where the old one stood, before the next line.
        const qsizetype n =
            ansi::encodeUtf8To(QByteArrayView(data + s.begin, s.end - s.begin), data + written);
        s.begin = written;
        s.end = written + n;
        data[s.end] = '\r';
        data[s.end + 1] = '\n';
        written = s.end + 2;
    }
    block.truncate(written);
    return true;
}

template <typename Char>
CutOutcome cutTyped(const LineStore& source, qint32 sensorStart, qint32 sensorCount) {
    constexpr qsizetype Unit = sizeof(Char);
    const KeptFields rule(sensorStart, sensorCount);
    const qint64 first = rule.first;
    const qint64 sensors = rule.sensors;
    const qsizetype limit = rule.limit;
    // Field number of the k-th kept field: 0, 1, then first, first + 1, ...
    const auto keptField = [first](qint64 k) {
        return k < 2 ? qsizetype(k) : qsizetype(first + k - 2);
    };
    const qint64 kept = 2 + sensors;
    // Distinct fields in line order, with one comma between each two, never take more room
    // than their line: then the capacity below (the source plus a break per line) always
    // holds the result. Only a field kept twice (a start below 1) can outgrow it.
    const bool withinLines = sensors == 0 || first >= 2;

    const Char* const base = reinterpret_cast<const Char*>(source.bytes().constData());
    const std::vector<LineStore::Span>& spans = source.spans();

    CutOutcome outcome;
    // Most cuts keep a part of each line: the source's size plus the line breaks holds
    // the usual result without regrowing; pages never written are never touched.
    qsizetype capacity = source.bytes().size() + qsizetype(spans.size()) * 2 * Unit;
    QByteArray out = bulkBuffer(capacity);
    adviseHugePages(out.data(), out.size());
    Char* dst = reinterpret_cast<Char*>(out.data());
    qsizetype pos = 0; // in units
    std::vector<LineStore::Span> outSpans;
    outSpans.reserve(spans.size());
    adviseHugePages(outSpans.data(), qsizetype(spans.size() * sizeof(LineStore::Span)));
    std::vector<FieldRef> fields;
    fields.reserve(size_t(std::min<qsizetype>(limit, 4096)));
    // UTF-8 that fits the code page is written in it line by line, while each result line
    // is in the cache: a character never grows, so it is encoded where it stands.
    const bool toCodePage =
        Unit == 1 && source.encoding() == Encoding::Utf8 && source.fitsCodePage();
    // Plain lines of bytes are cut by their commas alone, when each field is kept once.
    const bool plainCuts = Unit == 1 && withinLines && limit <= KeptFields::PlainLimit;
    std::vector<qsizetype> ends(plainCuts ? size_t(limit) : 0);

    for (size_t i = 0; i < spans.size(); ++i) {
        const Char* line = base + spans[i].begin / Unit;
        if (i + 2 < spans.size()) {
            // Only the front of each line is read: the hardware prefetcher, which follows
            // whole streams, does not see it coming.
            const char* ahead = source.bytes().constData() + spans[i + 2].begin;
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
            __builtin_prefetch(ahead + 128);
        }
        const qsizetype length = (spans[i].end - spans[i].begin) / Unit;
        qsizetype count = -1; // fields found, up to `limit`
        if constexpr (Unit == 1) {
            if (plainCuts)
                count = plainFieldEnds(line, length, limit, ends.data());
        }
        const bool plain = count >= 0;
        if (!plain) {
            splitLine(line, length, fields, limit);
            count = qsizetype(fields.size());
        }
        if (const std::optional<qint64> missing = missingField(count, first, sensors)) {
            outcome.failedLine = qsizetype(i);
            outcome.missingField = *missing;
            break;
        }
        if (!withinLines) {
            qsizetype need = 2;
            for (qint64 k = 0; k < kept; ++k) {
                const FieldRef& f = fields[size_t(keptField(k))];
                need += 1 + f.end - f.begin;
            }
            if (pos + need > capacity / Unit) {
                capacity = std::max(capacity + capacity / 2, (pos + need) * Unit);
                out.resize(capacity);
                dst = reinterpret_cast<Char*>(out.data());
            }
        }

        const qsizetype begin = pos;
        Char* w = dst + pos;
        if (plain) {
            w = copyPlainFields(line, ends.data(), first, sensors, w);
        } else {
            // Kept fields that stand next to each other in the line, one comma apart, are
            // copied as one run of the line's text: usually the whole result line at once.
            const FieldRef* run = &fields[0];
            qsizetype runEnd = run->end;
            qsizetype previous = 0;
            for (qint64 k = 1; k < kept; ++k) {
                const qsizetype number = keptField(k);
                const FieldRef& f = fields[size_t(number)];
                if (number == previous + 1 && f.begin == runEnd + 1 && line[runEnd] == Char(',') &&
                    !run->hasDoubledQuotes && !f.hasDoubledQuotes) {
                    runEnd = f.end;
                } else {
                    w = run->hasDoubledQuotes ? copyFieldValue(line, *run, w)
                                              : copyUnits(line, run->begin, runEnd, w);
                    *w++ = Char(',');
                    run = &f;
                    runEnd = f.end;
                }
                previous = number;
            }
            w = run->hasDoubledQuotes ? copyFieldValue(line, *run, w)
                                      : copyUnits(line, run->begin, runEnd, w);
        }
        if constexpr (Unit == 1) {
            if (toCodePage) {
                // Whole characters of checked text: this cannot fail.
                const qsizetype n =
                    ansi::encodeUtf8To(QByteArrayView(dst + begin, w - dst - begin), dst + begin);
                Q_ASSERT(n >= 0);
                w = dst + begin + n;
            }
        }
        pos = w - dst;
        outSpans.push_back({begin * Unit, pos * Unit});
        *w++ = Char('\r');
        *w++ = Char('\n');
        pos += 2;
    }
    out.resize(pos * Unit);
    Encoding encoding = source.encoding();
    if constexpr (Unit == 1) {
        // ASCII is left as UTF-8: the same bytes either way.
        const bool inCodePage = toCodePage
                                    ? !ansi::isAscii(out)
                                    : encoding == Encoding::Utf8 && turnIntoCodePage(out, outSpans);
        if (inCodePage)
            encoding = Encoding::Ansi;
    }
    // Every line was followed by its CR LF, and nothing else was written.
    outcome.result = LineStore(encoding, std::move(out), std::move(outSpans), false, true);
    return outcome;
}

// True when the store's buffer is its lines, each followed by CR LF, and nothing else.
template <typename Char> bool isCrLfBlock(const LineStore& store) {
    constexpr qsizetype Unit = sizeof(Char);
    const Char* const base = reinterpret_cast<const Char*>(store.bytes().constData());
    qsizetype next = 0;
    for (const LineStore::Span& s : store.spans()) {
        if (s.begin != next || s.end + 2 * Unit > store.bytes().size())
            return false;
        const Char* brk = base + s.end / Unit;
        if (brk[0] != Char('\r') || brk[1] != Char('\n'))
            return false;
        next = s.end + 2 * Unit;
    }
    return next == store.bytes().size();
}

// The lines in the store's own encoding, each followed by CR LF, in one buffer.
template <typename Char> QByteArray crLfBlock(const LineStore& store) {
    Q_ASSERT(!store.isCrLfBlock() || isCrLfBlock<Char>(store));
    if (store.isCrLfBlock() || isCrLfBlock<Char>(store))
        return store.bytes();
    constexpr Char Break[2] = {Char('\r'), Char('\n')};
    QByteArray block;
    qsizetype total = 0;
    for (const LineStore::Span& s : store.spans())
        total += s.end - s.begin + qsizetype(sizeof Break);
    block.reserve(total);
    for (qsizetype i = 0; i < store.lineCount(); ++i) {
        block.append(store.lineBytes(i));
        block.append(reinterpret_cast<const char*>(Break), sizeof Break);
    }
    return block;
}

template <typename Char>
CutCheck checkTyped(const LineStore& lines, qint32 sensorStart, qint32 sensorCount) {
    constexpr qsizetype Unit = sizeof(Char);
    const KeptFields rule(sensorStart, sensorCount);
    std::vector<qsizetype> ends(size_t(std::min(rule.limit, KeptFields::PlainLimit)));
    std::vector<FieldRef> fields;
    const Char* const base = reinterpret_cast<const Char*>(lines.bytes().constData());
    const std::vector<LineStore::Span>& spans = lines.spans();
    for (size_t i = 0; i < spans.size(); ++i) {
        const qsizetype count =
            fieldCount(base + spans[i].begin / Unit, (spans[i].end - spans[i].begin) / Unit,
                       rule.limit, ends.data(), fields);
        if (const std::optional<qint64> missing = missingField(count, rule.first, rule.sensors))
            return {qsizetype(i), *missing};
    }
    return {};
}

} // namespace

CutCheck checkCut(const LineStore& lines, qint32 sensorStart, qint32 sensorCount) {
    if (lines.encoding() == Encoding::Utf16)
        return checkTyped<char16_t>(lines, sensorStart, sensorCount);
    return checkTyped<char>(lines, sensorStart, sensorCount);
}

CutCheck checkTextCut(QByteArrayView text, qint32 sensorStart, qint32 sensorCount) {
    const KeptFields rule(sensorStart, sensorCount);
    std::vector<qsizetype> ends(size_t(std::min(rule.limit, KeptFields::PlainLimit)));
    std::vector<FieldRef> fields;
    CutCheck check;
    qsizetype index = 0;
    const char* const end = text.data() + text.size();
    if (rule.limit > KeptFields::PlainLimit) {
        forEachByteLine(text.data(), end, [&](const char* p, const char* lineEnd) {
            const qsizetype count = fieldCount(p, lineEnd - p, rule.limit, ends.data(), fields);
            if (const std::optional<qint64> missing =
                    missingField(count, rule.first, rule.sensors)) {
                check = {index, *missing};
                return false;
            }
            ++index;
            return true;
        });
        return check;
    }
    // Each line's fields and its end in one pass over its bytes (the line rule of
    // forEachByteLine); a line with a blank or a quote takes the full rule.
    for (const char* p = text.data(); p < end; ++index) {
        const char* lineEnd = nullptr;
        qsizetype count = plainFieldCount(p, end, rule.limit, &lineEnd);
        if (count < 0)
            count = fieldCount(p, lineEnd - p, rule.limit, ends.data(), fields);
        if (const std::optional<qint64> missing = missingField(count, rule.first, rule.sensors))
            return {index, *missing};
        p = afterLineBreak(lineEnd, end);
    }
    return check;
}

CutOutcome cutLines(const LineStore& source, qint32 sensorStart, qint32 sensorCount) {
    if (source.encoding() == Encoding::Utf16)
        return cutTyped<char16_t>(source, sensorStart, sensorCount);
    return cutTyped<char>(source, sensorStart, sensorCount);
}

QByteArray resultFileBytes(const LineStore& result) {
    switch (result.encoding()) {
    case Encoding::Ansi:
        return crLfBlock<char>(result);
    case Encoding::Utf8: {
        QByteArray block = crLfBlock<char>(result);
        // ASCII is the same in code page 949; CR LF pass through the conversion.
        if (ansi::isAscii(block))
            return block;
        QByteArray encoded(block.size(), Qt::Uninitialized);
        adviseHugePages(encoded.data(), encoded.size());
        const qsizetype n = ansi::encodeUtf8To(block, encoded.data());
        if (n < 0)
            return ansi::encodeUtf8(block); // not well-formed: the converter's own way
        encoded.truncate(n);
        return encoded;
    }
    case Encoding::Utf16: {
        const QByteArray block = crLfBlock<char16_t>(result);
        return ansi::encode(
            QStringView(reinterpret_cast<const char16_t*>(block.constData()), block.size() / 2));
    }
    }
    return {};
}

} // namespace pq
