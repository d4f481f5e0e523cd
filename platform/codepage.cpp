#include "codepage.h"

#include <unicode/ucnv.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace pq::ansi {

namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter openConverter(const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    Converter conv(ucnv_open(name, &err));
    if (U_FAILURE(err) || !conv)
        throw std::runtime_error(std::string("code page converter missing: ") + name);
    if (std::strcmp(name, "UTF-8") != 0) {
        err = U_ZERO_ERROR;
        ucnv_setSubstChars(conv.get(), "?", 1, &err);
    }
    return conv;
}

// One converter per thread; ICU converters keep state between calls.
UConverter* cp949() {
    thread_local Converter conv = openConverter("windows-949");
    ucnv_reset(conv.get());
    return conv.get();
}

UConverter* utf8() {
    thread_local Converter conv = openConverter("UTF-8");
    ucnv_reset(conv.get());
    return conv.get();
}

// Which byte sequences of the code page survive a decode and re-encode unchanged.
struct CleanTable {
    bool usable = true;
    std::array<bool, 256> single{};
    std::array<std::array<bool, 256>, 128> pair{}; // [lead - 0x80][trail]

    CleanTable() {
        for (int b = 0; b < 256; ++b) {
            const char in[1] = {char(b)};
            single[b] = roundTrips(QByteArrayView(in, 1));
            if (b < 0x80 && !single[b])
                usable = false;
        }
        for (int lead = 0x80; lead < 0x100; ++lead) {
            for (int trail = 0; trail < 256; ++trail) {
                const char in[2] = {char(lead), char(trail)};
                // A trail byte that is a delimiter would make byte splitting unsafe.
                pair[lead - 0x80][trail] =
                    !single[lead] && trail >= 0x41 && roundTrips(QByteArrayView(in, 2));
            }
        }
    }

    static bool roundTrips(QByteArrayView bytes) {
        const QString text = decode(bytes);
        if (text.size() != 1 || text.at(0) == QChar(0xFFFD) ||
            (text.at(0) == QChar(0x1A) && bytes != QByteArrayView("\x1a", 1)))
            return false;
        return encode(text) == bytes;
    }
};

const CleanTable& cleanTable() {
    static const CleanTable table;
    return table;
}

} // namespace

void encodeAppend(QStringView text, QByteArray& out) {
    if (text.isEmpty())
        return;
    const qsizetype start = out.size();
    // At most two bytes per UTF-16 unit in this code page.
    out.resize(start + text.size() * 2);
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n =
        ucnv_fromUChars(cp949(), out.data() + start, int32_t(text.size() * 2),
                        reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()), &err);
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) {
        out.resize(start);
        return;
    }
    out.resize(start + n);
}

QByteArray encode(QStringView text) {
    QByteArray out;
    // Texts beyond ICU's 32-bit lengths go in pieces; a piece never splits a pair.
    constexpr qsizetype Piece = 1 << 28;
    while (text.size() > Piece) {
        qsizetype cut = Piece;
        if (text.at(cut - 1).isHighSurrogate())
            --cut;
        encodeAppend(text.first(cut), out);
        text = text.sliced(cut);
    }
    encodeAppend(text, out);
    return out;
}

QByteArray encodeUtf8(QByteArrayView utf8Bytes) {
    QByteArray out;
    if (utf8Bytes.isEmpty())
        return out;
    out.resize(utf8Bytes.size()); // code page 949 never needs more bytes than UTF-8
    char* target = out.data();
    const char* source = utf8Bytes.data();
    UChar pivot[4096];
    UChar* pivotSource = pivot;
    UChar* pivotTarget = pivot;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_convertEx(cp949(), utf8(), &target, out.data() + out.size(), &source,
                   utf8Bytes.data() + utf8Bytes.size(), pivot, &pivotSource, &pivotTarget,
                   pivot + 4096, true, true, &err);
    if (U_FAILURE(err))
        return encode(QString::fromUtf8(utf8Bytes));
    out.resize(target - out.data());
    return out;
}

QString decode(QByteArrayView bytes) {
    QString out;
    if (bytes.isEmpty())
        return out;
    // Never more UTF-16 units than bytes in this code page.
    out.resize(bytes.size());
    UConverter* conv = cp949();
    UChar* target = reinterpret_cast<UChar*>(out.data());
    UChar* const targetEnd = target + out.size();
    const char* source = bytes.data();
    const char* const sourceEnd = bytes.data() + bytes.size();
    UErrorCode err = U_ZERO_ERROR;
    ucnv_toUnicode(conv, &target, targetEnd, &source, sourceEnd, nullptr, true, &err);
    out.resize(target - reinterpret_cast<UChar*>(out.data()));
    return out;
}

bool isAscii(QByteArrayView bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = p + bytes.size();
    while (end - p >= 8) {
        quint64 word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ULL)
            return false;
        p += 8;
    }
    for (; p < end; ++p)
        if (*p & 0x80)
            return false;
    return true;
}

bool isCleanAnsi(QByteArrayView bytes) {
    const CleanTable& table = cleanTable();
    if (!table.usable)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = p + bytes.size();
    while (p < end) {
        if (end - p >= 8) {
            quint64 word;
            std::memcpy(&word, p, 8);
            if (!(word & 0x8080808080808080ULL)) {
                p += 8;
                continue;
            }
        }
        const unsigned char b = *p;
        if (b < 0x80) {
            ++p;
        } else if (end - p >= 2 && table.pair[b - 0x80][p[1]]) {
            p += 2;
        } else if (table.single[b]) {
            ++p;
        } else {
            return false;
        }
    }
    return true;
}

bool isCleanUtf8(QByteArrayView bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = p + bytes.size();
    while (p < end) {
        if (end - p >= 8) {
            quint64 word;
            std::memcpy(&word, p, 8);
            if (!(word & 0x8080808080808080ULL)) {
                p += 8;
                continue;
            }
        }
        const unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        int len;
        unsigned lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F; // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (end - p < len || p[1] < lo || p[1] > hi)
            return false;
        for (int i = 2; i < len; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += len;
    }
    return true;
}

} // namespace pq::ansi
