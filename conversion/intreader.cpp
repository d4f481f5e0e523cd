/*
 * Parses in one forward pass, sign, base prefix, then digits, and returns an empty optional at the
 * first character that does not fit, so a trailing space fails too.
 */
#include "intreader.h"

namespace pq {

namespace {

int hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

std::optional<qint32> readInteger(QStringView text) {
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    while (p != end && *p == u' ')
        ++p;
    bool negative = false;
    if (p != end && (*p == u'-' || *p == u'+')) {
        negative = *p == u'-';
        ++p;
    }
    if (p == end)
        return std::nullopt;

    bool hex = false;
    if (*p == u'$' || *p == u'x' || *p == u'X') {
        hex = true;
        ++p;
    } else if (*p == u'0' && end - p >= 2 && (p[1] == u'x' || p[1] == u'X')) {
        hex = true;
        p += 2;
    }
    // A prefix with no digits, such as "$" or "-0x", would otherwise skip the loop and read as 0.
    if (p == end)
        return std::nullopt;

    // The running value stays within 33 bits: every step checks the bound first.
    quint64 value = 0;
    if (hex) {
        for (; p != end; ++p) {
            const int d = hexDigit(*p);
            if (d < 0)
                return std::nullopt;
            value = value * 16 + quint64(d);
            if (value > 0xFFFFFFFFULL)
                return std::nullopt;
        }
        // Hexadecimal is a 32-bit pattern: the top bit makes it negative.
        const quint32 bits = negative ? quint32(0) - quint32(value) : quint32(value);
        // The sign negates modulo 2^32: "$FFFFFFFF" and "-$1" both give -1, while "-$FFFFFFFF"
        // gives 1.
        return qint32(bits);
    }

    for (; p != end; ++p) {
        if (*p < u'0' || *p > u'9')
            return std::nullopt;
        value = value * 10 + quint64(*p - u'0');
        // One past the positive maximum is let through here, since "-2147483648" needs it; the
        // sign decides after the loop.
        if (value > 2147483648ULL)
            return std::nullopt;
    }
    if (!negative && value > 2147483647ULL)
        return std::nullopt;
    // Negated in 64 bits because 2147483648 does not fit a positive qint32.
    return negative ? qint32(-qint64(value)) : qint32(value);
}

} // namespace pq
