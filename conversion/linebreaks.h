#pragma once

#include <cstring>

namespace pq {

// Whether the scans of lines and fields keep to 16 bytes at a time where the processor has
// wider ones: PQ_NARROW_SCANS set, so the tests run the paths of processors without AVX2.
bool narrowScansAsked();

// The first CR or LF of [p, end), or `end`. One pass over the bytes for both: two memchr
// calls, one for each, read every line twice. With the widest vectors the processor has.
const char* findLineBreak(const char* p, const char* end);

// Where the line after a line break at `lineEnd` (a CR or an LF, or `end`) begins: past a
// CR LF as one break.
inline const char* afterLineBreak(const char* lineEnd, const char* const end) {
    if (lineEnd == end)
        return end;
    const char* const next = lineEnd + 1;
    return *lineEnd == '\r' && next < end && *next == '\n' ? next + 1 : next;
}

// The line rule of a source whose text is in bytes (code page 949, UTF-8): CR LF, a lone CR
// and a lone LF each end a line; the empty text after a last line break is no line. Line
// breaks are ASCII, never part of a character in either encoding, so the rule holds on the
// bytes whatever they decode to. Calls `line(begin, end)` for each line of [p, end) in
// order (the break excluded) until it returns false; false then, true when every line was
// taken. The one rule for reading lines and for checking them.
template <typename Line> bool forEachByteLine(const char* p, const char* const end, Line&& line) {
    while (p < end) {
        const char* const lineEnd = findLineBreak(p, end);
        if (!line(p, lineEnd))
            return false;
        p = afterLineBreak(lineEnd, end);
    }
    return true;
}

} // namespace pq
