#include "linesplitter.h"

#include "linebreaks.h"

#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pq {

namespace {

template <typename Char> inline bool isBlank(Char c) {
    const auto u = static_cast<std::make_unsigned_t<Char>>(c);
    return u >= 1 && u <= 32;
}

template <typename Char>
inline qsizetype skipBlanks(const Char* line, qsizetype i, qsizetype length) {
    while (i < length && isBlank(line[i]))
        ++i;
    return i;
}

// The first comma or blank in [p, end), or end.
inline const char16_t* findDelimiter(const char16_t* p, const char16_t* end) {
    while (p != end && *p != u',' && !isBlank(*p))
        ++p;
    return p;
}

inline const char* findDelimiter(const char* p, const char* end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte is a delimiter when it is a comma or c - 1 <= 31.
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i one = _mm_set1_epi8(1);
    const __m128i top = _mm_set1_epi8(31);
    while (end - p >= 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i shifted = _mm_sub_epi8(c, one);
        const __m128i blank = _mm_cmpeq_epi8(_mm_min_epu8(shifted, top), shifted);
        const int mask = _mm_movemask_epi8(_mm_or_si128(blank, _mm_cmpeq_epi8(c, comma)));
        if (mask != 0)
            return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
#endif
    while (p != end && *p != ',' && !isBlank(*p))
        ++p;
    return p;
}

#if defined(__SSE2__)
// Of 16 bytes: the commas, and the blanks (1..32, line breaks among them) or quotes.
struct Sse2Marks {
    unsigned commas;
    unsigned others;
};

inline Sse2Marks sse2Marks(const char* at) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i shifted = _mm_sub_epi8(c, _mm_set1_epi8(1));
    const __m128i blank = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(31)), shifted);
    return {
        unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(',')))),
        unsigned(_mm_movemask_epi8(_mm_or_si128(blank, _mm_cmpeq_epi8(c, _mm_set1_epi8('"')))))};
}

// Finds the fields of a line whose fields hold no blank and no quote, sixteen bytes at a
// time: each comma ends a field, the end of the line ends the last one. These are exactly
// the fields the full rule finds (nothing to skip, nothing to fold). `fieldEnd(end)` gets
// the end of each field in turn and answers whether that field was the last one wanted.
// False as soon as a blank or a quote comes before that (the ends given so far are to be
// discarded): such a line takes the full rule. Most sensor lines are plain.
// From `i` on (a multiple of the block before, the commas there all given).
template <typename FieldEnd>
bool scanPlainLine(const char* line, qsizetype length, FieldEnd&& fieldEnd, qsizetype i = 0) {
    if (length == 0)
        return true; // an empty line has no field at all
    for (; length - i >= 16; i += 16) {
        const auto [commas, others] = sse2Marks(line + i);
        // Commas before the first blank or quote of the block end fields.
        const unsigned before = others != 0 ? (1u << __builtin_ctz(others)) - 1 : 0xFFFFu;
        for (unsigned m = commas & before; m != 0; m &= m - 1) {
            if (fieldEnd(i + __builtin_ctz(m)))
                return true;
        }
        if (others != 0)
            return false;
    }
    for (; i < length; ++i) {
        const auto u = static_cast<unsigned char>(line[i]);
        if (u == ',') {
            if (fieldEnd(i))
                return true;
        } else if (u == '"' || (u >= 1 && u <= 32)) {
            return false;
        }
    }
    fieldEnd(length); // the last field runs to the end of the line (empty after a comma)
    return true;
}

#if defined(__x86_64__)
bool hasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && !narrowScansAsked();
    }();
    return has;
}

// Blanks (1..32, line breaks among them) or quotes, and commas, of 32 bytes.
struct Avx2Marks {
    unsigned commas;
    unsigned others;
};

__attribute__((target("avx2"), always_inline)) inline Avx2Marks avx2Marks(const char* at) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i shifted = _mm256_sub_epi8(c, _mm256_set1_epi8(1));
    const __m256i blank =
        _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(31)), shifted);
    const __m256i quote = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('"'));
    return {unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_set1_epi8(',')))),
            unsigned(_mm256_movemask_epi8(_mm256_or_si256(blank, quote)))};
}

// plainFieldEnds over the line's whole blocks of 32 bytes, where the processor has the
// vectors for them: true with its answer in `*result` when they tell it, false when the
// fields go on past the last whole block, `*result` then being the ends given so far.
__attribute__((target("avx2"))) bool plainFieldEndsAvx2(const char* line, qsizetype length,
                                                        qsizetype maxFields, qsizetype* ends,
                                                        qsizetype* result) {
    qsizetype* out = ends;
    qsizetype* const last = ends + maxFields;
    for (qsizetype i = 0; length - i >= 32; i += 32) {
        const Avx2Marks marks = avx2Marks(line + i);
        const unsigned before =
            marks.others != 0 ? (1u << __builtin_ctz(marks.others)) - 1 : 0xFFFFFFFFu;
        for (unsigned m = marks.commas & before; m != 0; m &= m - 1) {
            *out++ = i + __builtin_ctz(m);
            if (out == last) {
                *result = maxFields;
                return true;
            }
        }
        if (marks.others != 0) {
            *result = -1;
            return true;
        }
    }
    *result = out - ends;
    return false;
}

// The commas of the line from `p` on, over whole blocks of 32 bytes, counted into `count` as
// plainFieldCount counts them: true when they tell its answer, `stop` then being the first
// blank or quote, or null for the limit reached at the block at `p`; false with `p` where
// the rest begins.
__attribute__((target("avx2"))) bool plainFieldCountAvx2(const char*& p, const char* end,
                                                         qsizetype maxFields, qsizetype& count,
                                                         const char*& stop) {
    for (; end - p >= 32; p += 32) {
        const Avx2Marks marks = avx2Marks(p);
        const unsigned before =
            marks.others != 0 ? (1u << __builtin_ctz(marks.others)) - 1 : 0xFFFFFFFFu;
        for (unsigned m = marks.commas & before; m != 0; m &= m - 1) {
            if (++count >= maxFields) {
                stop = nullptr;
                return true;
            }
        }
        if (marks.others != 0) {
            stop = p + __builtin_ctz(marks.others);
            return true;
        }
    }
    return false;
}
#endif
#endif

} // namespace

template <typename Char>
void splitLine(const Char* line, qsizetype length, std::vector<FieldRef>& fields,
               qsizetype maxFields) {
    fields.clear();
    if (maxFields <= 0)
        return;
#if defined(__SSE2__)
    if constexpr (sizeof(Char) == 1) {
        qsizetype begin = 0;
        const auto addField = [&](qsizetype end) {
            // Members one by one (see below).
            FieldRef& field = fields.emplace_back();
            field.begin = begin;
            field.end = end;
            field.hasDoubledQuotes = false;
            begin = end + 1;
            return qsizetype(fields.size()) >= maxFields;
        };
        if (scanPlainLine(line, length, addField))
            return;
        fields.clear();
    }
#endif
    qsizetype i = skipBlanks(line, 0, length);
    while (i < length) {
        qsizetype begin = i;
        qsizetype end;
        bool doubled = false;
        if (line[i] == Char('"')) {
            // Quoted: up to the first quote that is not doubled, or to the end of the line.
            qsizetype j = i + 1;
            begin = j;
            for (;;) {
                while (j < length && line[j] != Char('"'))
                    ++j;
                if (j + 1 < length && line[j + 1] == Char('"')) {
                    doubled = true;
                    j += 2;
                    continue;
                }
                break;
            }
            end = j;
            i = j < length ? j + 1 : length;
        } else {
            i = findDelimiter(line + i, line + length) - line;
            end = i;
        }
        // Members one by one: a whole record built aside and copied in costs a stalled
        // load per field, which was most of the time of a cut.
        FieldRef& field = fields.emplace_back();
        field.begin = begin;
        field.end = end;
        field.hasDoubledQuotes = doubled;
        if (qsizetype(fields.size()) >= maxFields)
            return;
        i = skipBlanks(line, i, length);
        if (i < length && line[i] == Char(',')) {
            if (i == length - 1) {
                FieldRef& empty = fields.emplace_back();
                empty.begin = length;
                empty.end = length;
                return;
            }
            i = skipBlanks(line, i + 1, length);
        }
    }
}

template <typename Char>
void splitLine(const Char* line, qsizetype length, std::vector<FieldRef>& fields) {
    splitLine(line, length, fields, std::numeric_limits<qsizetype>::max());
}

template void splitLine<char>(const char*, qsizetype, std::vector<FieldRef>&);
template void splitLine<char16_t>(const char16_t*, qsizetype, std::vector<FieldRef>&);
template void splitLine<char>(const char*, qsizetype, std::vector<FieldRef>&, qsizetype);
template void splitLine<char16_t>(const char16_t*, qsizetype, std::vector<FieldRef>&, qsizetype);

qsizetype plainFieldEnds(const char* line, qsizetype length, qsizetype maxFields, qsizetype* ends) {
    if (maxFields <= 0)
        return 0;
#if defined(__SSE2__)
    qsizetype count = 0;
    const auto fieldEnd = [&](qsizetype end) {
        ends[count++] = end;
        return count >= maxFields;
    };
#if defined(__x86_64__)
    if (hasAvx2()) {
        if (plainFieldEndsAvx2(line, length, maxFields, ends, &count))
            return count;
        return scanPlainLine(line, length, fieldEnd, length - length % 32) ? count : -1;
    }
#endif
    return scanPlainLine(line, length, fieldEnd) ? count : -1;
#else
    Q_UNUSED(line);
    Q_UNUSED(length);
    Q_UNUSED(ends);
    return -1; // every line takes the full rule
#endif
}

qsizetype plainFieldCount(const char* line, const char* end, qsizetype maxFields,
                          const char** lineEnd) {
#if defined(__SSE2__)
    if (maxFields <= 0) {
        *lineEnd = findLineBreak(line, end);
        return 0;
    }
    // A line break is a blank here, so the first blank or quote tells at once whether the
    // line ends there or needs the full rule.
    qsizetype count = 0; // commas before the first blank or quote: fields ended
    const auto stopAt = [&](const char* at) {
        if (*at == '\r' || *at == '\n') {
            *lineEnd = at;
            return at == line ? qsizetype(0) : count + 1; // the last field runs to the break
        }
        *lineEnd = findLineBreak(at, end);
        return qsizetype(-1);
    };
    const char* p = line;
#if defined(__x86_64__)
    if (const char* stop = nullptr;
        hasAvx2() && plainFieldCountAvx2(p, end, maxFields, count, stop)) {
        if (stop != nullptr)
            return stopAt(stop);
        *lineEnd = findLineBreak(p, end); // every comma counted comes before the first break
        return maxFields;
    }
#endif
    for (; end - p >= 16; p += 16) {
        const auto [commas, others] = sse2Marks(p);
        const unsigned before = others != 0 ? (1u << __builtin_ctz(others)) - 1 : 0xFFFFu;
        for (unsigned m = commas & before; m != 0; m &= m - 1) {
            if (++count >= maxFields) {
                // Every comma counted comes before the first break.
                *lineEnd = findLineBreak(p, end);
                return maxFields;
            }
        }
        if (others != 0)
            return stopAt(p + __builtin_ctz(others));
    }
    for (; p < end; ++p) {
        const auto u = static_cast<unsigned char>(*p);
        if (u == ',') {
            if (++count >= maxFields) {
                *lineEnd = findLineBreak(p, end);
                return maxFields;
            }
        } else if (u == '"' || (u >= 1 && u <= 32)) {
            return stopAt(p);
        }
    }
    *lineEnd = end;
    return end == line ? 0 : count + 1;
#else
    Q_UNUSED(maxFields);
    *lineEnd = findLineBreak(line, end);
    return -1; // every line takes the full rule
#endif
}

QStringList splitLineText(QStringView line) {
    std::vector<FieldRef> fields;
    const char16_t* units = line.utf16();
    splitLine(units, line.size(), fields);
    QStringList out;
    out.reserve(qsizetype(fields.size()));
    for (const FieldRef& f : fields) {
        QString value;
        appendFieldValue(units, f, value);
        out.append(value);
    }
    return out;
}

} // namespace pq
