#pragma once

#include <QStringList>
#include <QStringView>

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

// Appends a field's value (quotes folded) to `out`.
template <typename Char, typename Out>
void appendFieldValue(const Char* line, const FieldRef& field, Out& out);

// Convenience for tests and previews: the field values of a UTF-16 line.
QStringList splitLineText(QStringView line);

} // namespace pq
