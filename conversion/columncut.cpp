#include "columncut.h"

#include "bulkmemory.h"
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

// Copies units [begin, end) of a line.
template <typename Char>
inline Char* copyUnits(const Char* line, qsizetype begin, qsizetype end, Char* out) {
    std::memcpy(out, line + begin, size_t(end - begin) * sizeof(Char));
    return out + (end - begin);
}

template <typename Char>
CutOutcome cutTyped(const LineStore& source, qint32 sensorStart, qint32 sensorCount) {
    constexpr qsizetype Unit = sizeof(Char);
    const qint64 first = qint64(sensorStart) + 1;
    const qint64 sensors = std::max<qint64>(sensorCount, 0);
    // Splitting stops at the last field asked for; a field never depends on later text.
    const qint64 wanted = sensors > 0 && first >= 0 ? std::max<qint64>(2, first + sensors) : 2;
    const qsizetype limit =
        qsizetype(std::min<qint64>(wanted, std::numeric_limits<qsizetype>::max()));
    // Field number of the k-th kept field: 0, 1, then first, first + 1, ...
    const auto keptField = [first](qint64 k) {
        return k < 2 ? qsizetype(k) : qsizetype(first + k - 2);
    };
    const qint64 kept = 2 + sensors;

    const Char* const base = reinterpret_cast<const Char*>(source.bytes().constData());
    const std::vector<LineStore::Span>& spans = source.spans();

    CutOutcome outcome;
    QByteArray out;
    // Most cuts keep a part of each line: the source's size plus the line breaks holds
    // the usual result without regrowing; pages never written are never touched.
    qsizetype capacity = source.bytes().size() + qsizetype(spans.size()) * 2 * Unit;
    out.resize(capacity);
    adviseHugePages(out.data(), out.size());
    Char* dst = reinterpret_cast<Char*>(out.data());
    qsizetype pos = 0; // in units
    std::vector<LineStore::Span> outSpans;
    outSpans.reserve(spans.size());
    adviseHugePages(outSpans.data(), qsizetype(spans.size() * sizeof(LineStore::Span)));
    std::vector<FieldRef> fields;
    fields.reserve(size_t(std::min<qsizetype>(limit, 4096)));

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
        splitLine(line, (spans[i].end - spans[i].begin) / Unit, fields, limit);
        if (const std::optional<qint64> missing =
                missingField(qsizetype(fields.size()), first, sensors)) {
            outcome.failedLine = qsizetype(i);
            outcome.missingField = *missing;
            break;
        }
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

        // Kept fields that stand next to each other in the line, one comma apart, are
        // copied as one run of the line's text: usually the whole result line at once.
        const qsizetype begin = pos;
        Char* w = dst + pos;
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
        pos = w - dst;
        outSpans.push_back({begin * Unit, pos * Unit});
        *w++ = Char('\r');
        *w++ = Char('\n');
        pos += 2;
    }
    out.resize(pos * Unit);
    outcome.result = LineStore(source.encoding(), std::move(out), std::move(outSpans));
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
    if (isCrLfBlock<Char>(store))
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

} // namespace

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
        return ansi::isAscii(block) ? block : ansi::encodeUtf8(block);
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
