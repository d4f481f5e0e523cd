#include "codepage.h"

#include <unicode/ucnv.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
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

// One well-formed UTF-8 sequence starting with the non-ASCII byte p[0] (no overlongs, no
// surrogates, nothing beyond U+10FFFF): its code point and length, or a length of 0.
struct Sequence {
    char32_t codePoint;
    int length;
};

inline Sequence readSequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char b = *p;
    int len;
    unsigned lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    } else {
        return {0, 0};
    }
    if (end - p < len || p[1] < lo || p[1] > hi)
        return {0, 0};
    cp = (cp << 6) | (p[1] & 0x3F);
    for (int i = 2; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return {0, 0};
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return {cp, len};
}

// The converter's bytes for every BMP code point, asked once, one code point at a time:
// the code page is stateless and maps single code points, so a text's bytes are its
// characters' bytes in a row (a test holds this against the converter for every BMP code
// point). Turns UTF-8 into the code page without the converter's per-call overhead.
struct Utf8Table {
    struct Entry {
        quint8 length; // 0 (the converter drops some unmappable ignorables), 1 or 2
        char bytes[2];
        bool roundTrips; // a clean sequence that decodes back to the code point
    };
    bool usable = true;
    std::array<Entry, 0x10000> bmp{};

    Utf8Table() {
        const CleanTable& clean = cleanTable();
        usable = clean.usable;
        for (char32_t cp = 0; cp < 0x10000 && usable; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF)
                continue; // never in well-formed UTF-8
            const char16_t unit = char16_t(cp);
            const QByteArray bytes = encode(QStringView(&unit, 1));
            Entry& e = bmp[cp];
            e.length = quint8(bytes.size());
            if (bytes.size() == 1) {
                const unsigned char b = bytes[0];
                e.bytes[0] = bytes[0];
                e.roundTrips = (b < 0x80 || clean.single[b]) && decodesTo(bytes, cp);
            } else if (bytes.size() == 2) {
                const unsigned char lead = bytes[0];
                const unsigned char trail = bytes[1];
                e.bytes[0] = bytes[0];
                e.bytes[1] = bytes[1];
                e.roundTrips =
                    lead >= 0x80 && clean.pair[lead - 0x80][trail] && decodesTo(bytes, cp);
            } else if (bytes.size() != 0) {
                usable = false;
            }
        }
    }

    static bool decodesTo(const QByteArray& bytes, char32_t cp) {
        const QString text = decode(bytes);
        return text.size() == 1 && text.at(0).unicode() == cp;
    }
};

const Utf8Table& utf8Table() {
    static const Utf8Table table;
    return table;
}

// The first byte above 0x7F in [p, end), or end. Files are mostly ASCII, so every scan
// below jumps from one non-ASCII character to the next with this.
inline const unsigned char* firstNonAscii(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    while (end - p >= 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0)
            break;
        p += 64;
    }
    while (end - p >= 16) {
        const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (mask != 0)
            return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
#else
    while (end - p >= 8) {
        quint64 word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ULL)
            break;
        p += 8;
    }
#endif
    while (p != end && *p < 0x80)
        ++p;
    return p;
}

// UTF-8 through the code page's ICU converter, for text the table does not take.
QByteArray encodeUtf8ByConverter(QByteArrayView utf8Bytes) {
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

qsizetype encodeUtf8To(QByteArrayView utf8Bytes, char* out) {
    const Utf8Table& table = utf8Table();
    if (!table.usable)
        return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8Bytes.data());
    const unsigned char* const end = p + utf8Bytes.size();
    char* o = out;
    while (p < end) {
        const unsigned char* const ascii = p;
        p = firstNonAscii(p, end);
        if (p != ascii) {
            // Overlapping when `out` is the text's own buffer, `o` never ahead of `p`.
            if (o != reinterpret_cast<const char*>(ascii))
                std::memmove(o, ascii, size_t(p - ascii));
            o += p - ascii;
            if (p == end)
                break;
        }
        const Sequence s = readSequence(p, end);
        if (s.length == 0)
            return -1;
        if (s.codePoint < 0x10000) {
            const Utf8Table::Entry& e = table.bmp[s.codePoint];
            o[0] = e.bytes[0]; // the sequence is read, and at least two bytes long
            o[1] = e.bytes[1];
            o += e.length;
        } else {
            // Rare beyond the BMP (none is in the code page): asked of the converter.
            const char16_t pair[2] = {QChar::highSurrogate(s.codePoint),
                                      QChar::lowSurrogate(s.codePoint)};
            const QByteArray bytes = encode(QStringView(pair, 2));
            if (bytes.size() > s.length)
                return -1;
            std::memcpy(o, bytes.constData(), size_t(bytes.size()));
            o += bytes.size();
        }
        p += s.length;
    }
    return o - out;
}

QByteArray encodeUtf8(QByteArrayView utf8Bytes) {
    QByteArray out(utf8Bytes.size(), Qt::Uninitialized);
    const qsizetype n = encodeUtf8To(utf8Bytes, out.data());
    if (n < 0)
        return encodeUtf8ByConverter(utf8Bytes);
    out.truncate(n);
    return out;
}

bool utf8RoundTrips(QByteArrayView utf8Bytes) {
    const Utf8Table& table = utf8Table();
    if (!table.usable)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8Bytes.data());
    const unsigned char* const end = p + utf8Bytes.size();
    while ((p = firstNonAscii(p, end)) != end) {
        const Sequence s = readSequence(p, end);
        if (s.length == 0 || s.codePoint >= 0x10000 || !table.bmp[s.codePoint].roundTrips)
            return false;
        p += s.length;
    }
    return true;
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
    return firstNonAscii(p, end) == end;
}

bool isCleanAnsi(QByteArrayView bytes) {
    const CleanTable& table = cleanTable();
    if (!table.usable)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = p + bytes.size();
    while ((p = firstNonAscii(p, end)) != end) {
        const unsigned char b = *p;
        if (end - p >= 2 && table.pair[b - 0x80][p[1]])
            p += 2;
        else if (table.single[b])
            ++p;
        else
            return false;
    }
    return true;
}

int cleanAnsiCharLength(const char* p, const char* end) {
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80 || end - p < 2)
        return 1;
    return cleanTable().pair[b - 0x80][static_cast<unsigned char>(p[1])] ? 2 : 1;
}

bool isCleanUtf8(QByteArrayView bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = p + bytes.size();
    while ((p = firstNonAscii(p, end)) != end) {
        const int length = readSequence(p, end).length;
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

} // namespace pq::ansi
