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
QString decode(QByteArrayView bytes);

// True when every byte sequence of `bytes` is a character of the code page that
// decodes and re-encodes to the same bytes, and no double-byte character has a
// byte below 0x41. Then splitting on ASCII delimiters and copying byte ranges
// gives exactly what decoding, splitting and re-encoding would give.
bool isCleanAnsi(QByteArrayView bytes);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool isCleanUtf8(QByteArrayView bytes);

// True when no byte is above 0x7F.
bool isAscii(QByteArrayView bytes);

} // namespace pq::ansi
