#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The system's ANSI code page: 949 (Korean), through ICU. Encoding never fails
// (unmappable characters become '?'), decoding never fails (invalid sequences
// become U+FFFD).
namespace pq::ansi {

QByteArray encode(QStringView text);
void encodeAppend(QStringView text, QByteArray& out);
// UTF-8 bytes straight to code page 949, without a UTF-16 copy of the whole text.
QByteArray encodeUtf8(QByteArrayView utf8);
// The same into `out`, which has room for utf8.size() bytes: a character never takes
// more bytes in the code page than in UTF-8, so `out` may also be the text's own buffer,
// converted in place. Returns the bytes written, or -1 when `utf8` is not well-formed
// (then `out` holds nothing useful; convert in place only text known to be well-formed).
qsizetype encodeUtf8To(QByteArrayView utf8, char* out);
// True when `utf8` is well-formed and every character has a clean sequence of the code
// page (see isCleanAnsi) that decodes back to it: the encoded bytes then decode to
// exactly the same text, and split on ASCII delimiters exactly as the UTF-8 does.
bool utf8RoundTrips(QByteArrayView utf8);
QString decode(QByteArrayView bytes);

// True when every byte sequence of `bytes` is a character of the code page that
// decodes and re-encodes to the same bytes, and no double-byte character has a
// byte below 0x41. Then splitting on ASCII delimiters and copying byte ranges
// gives exactly what decoding, splitting and re-encoding would give.
bool isCleanAnsi(QByteArrayView bytes);

// The length in bytes (1 or 2) of the character at `p` in text that isCleanAnsi accepts;
// each such character is one UTF-16 unit. `p` is before `end`.
int cleanAnsiCharLength(const char* p, const char* end);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool isCleanUtf8(QByteArrayView bytes);

// True when no byte is above 0x7F.
bool isAscii(QByteArrayView bytes);

} // namespace pq::ansi
