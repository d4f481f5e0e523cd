#pragma once

#include <cstring>

namespace pq {

// The line rule of a source whose text is in bytes (code page 949, UTF-8): CR LF, a lone CR
// and a lone LF each end a line; the empty text after a last line break is no line. Line
// breaks are ASCII, never part of a character in either encoding, so the rule holds on the
// bytes whatever they decode to. Calls `line(begin, end)` for each line of [p, end) in
// order (the break excluded) until it returns false; false then, true when every line was
// taken. The one rule for reading lines and for checking them.
template <typename Line> bool forEachByteLine(const char* p, const char* const end, Line&& line) {
    // memchr is far faster than a byte loop; the LF found last is reused until passed.
    const char* lf = nullptr;
    while (p < end) {
        if (lf == nullptr || lf < p) {
            lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (lf == nullptr)
                lf = end;
        }
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', size_t(lf - p)));
        const char* lineEnd = cr ? cr : lf;
        if (!line(p, lineEnd))
            return false;
        if (lineEnd == end)
            break;
        p = lineEnd + 1;
        if (cr && p < end && *p == '\n')
            ++p;
    }
    return true;
}

} // namespace pq
