#pragma once

#include <QStringView>

#include <optional>

namespace pq {

// Reads a sensor number: leading spaces, an optional sign, then "$", "x", "X", "0x" or
// "0X" and hexadecimal digits within 32 bits (top bit set reads negative), or decimal
// digits within -2147483648..2147483647, and nothing after. Anything else is no number.
std::optional<qint32> readInteger(QStringView text);

inline qint32 readIntegerOr(QStringView text, qint32 fallback) {
    return readInteger(text).value_or(fallback);
}

} // namespace pq
