#pragma once

#include <QStringList>
#include <QStringView>

#include <limits>
#include <type_traits>
#include <vector>

namespace pq {

// One field of a split line: a range of the line, plus whether doubled quotes inside
// it still have to be folded into single ones.
struct FieldRef {
    qsizetype begin;
    qsizetype end;
    bool hasDoubledQuotes;
};

// Splits one line by the comma rule: blanks are codes 1..32, quoted fields with
// doubled quotes, a trailing comma gives an empty last field, a comma followed only by
// blanks gives none. Works on code units, so the same rule serves bytes (ASCII-safe
// encodings) and UTF-16. `fields` is cleared first and reused to avoid allocations.
template <typename Char>
void splitLine(const Char* line, qsizetype length, std::vector<FieldRef>& fields);

extern template void splitLine<char>(const char*, qsizetype, std::vector<FieldRef>&);
extern template void splitLine<char16_t>(const char16_t*, qsizetype, std::vector<FieldRef>&);

// As above, but stops once `maxFields` fields are found. A field never depends on the
// text after it, so the first `maxFields` fields are exactly those of a full split.
template <typename Char>
void splitLine(const Char* line, qsizetype length, std::vector<FieldRef>& fields,
               qsizetype maxFields);

extern template void splitLine<char>(const char*, qsizetype, std::vector<FieldRef>&, qsizetype);
extern template void splitLine<char16_t>(const char16_t*, qsizetype, std::vector<FieldRef>&,
                                         qsizetype);

// The fields of a plain line, found faster: when the line's first `maxFields` fields hold
// no blank and no quote (most sensor lines), field k runs from just after the comma that
// ends field k - 1 (from 0 for field 0) to ends[k], the comma that ends it or the end of
// the line. `ends` has room for `maxFields`. Returns the number of fields found (what
// splitLine with `maxFields` finds; 0 for an empty line), or -1 when a blank or a quote
// comes first: such a line needs splitLine.
qsizetype plainFieldEnds(const char* line, qsizetype length, qsizetype maxFields, qsizetype* ends);

// plainFieldEnds on the line that starts at `line` in the text [line, end), whose end is not
// known yet: the number of its fields up to `maxFields` (0 for an empty line, -1 when a
// blank or a quote comes first), and in `*lineEnd` its first CR or LF, or `end`. One pass
// over the bytes finds both, for a look at every line that only counts fields.
qsizetype plainFieldCount(const char* line, const char* end, qsizetype maxFields,
                          const char** lineEnd);

// Copies a field's value (quotes folded) to `out`, which must have room for
// field.end - field.begin units; returns the position after the last unit written.
template <typename Char> Char* copyFieldValue(const Char* line, const FieldRef& field, Char* out) {
    const Char* p = line + field.begin;
    const Char* const end = line + field.end;
    if (!field.hasDoubledQuotes) {
        for (; p != end; ++p)
            *out++ = *p;
        return out;
    }
    while (p != end) {
        const Char c = *p++;
        *out++ = c;
        if (c == Char('"') && p != end && *p == Char('"'))
            ++p; // "" inside a quoted field stands for one quote
    }
    return out;
}

// Appends a field's value (quotes folded) to `out` (a QByteArray for bytes, a QString
// for UTF-16).
template <typename Char, typename Out>
void appendFieldValue(const Char* line, const FieldRef& field, Out& out) {
    using Unit = std::remove_reference_t<decltype(*out.data())>;
    static_assert(sizeof(Unit) == sizeof(Char));
    const qsizetype start = out.size();
    out.resize(start + (field.end - field.begin));
    Char* const first = reinterpret_cast<Char*>(out.data()) + start;
    Char* const last = copyFieldValue(line, field, first);
    out.resize(start + (last - first));
}

// Convenience for tests and previews: the field values of a UTF-16 line.
QStringList splitLineText(QStringView line);

} // namespace pq
