/*
 * Makes record lines for the loggers and takes result lines apart again. Both directions share
 * checksum() and hex8(): the writer appends the digits, the parser recomputes them over the same
 * bytes and compares text with text. Only a line that passes has its id read.
 */
#include "records.h"

namespace pq::soak {

namespace {

quint32 checksum(QByteArrayView bytes) {
    quint32 h = 2166136261u; // FNV-1a: cheap, and any changed, lost or added byte shows
    for (char c : bytes) {
        h ^= quint8(c);
        h *= 16777619u;
    }
    return h;
}

QByteArray hex8(quint32 value) {
    return QByteArray::number(value, 16).rightJustified(8, '0');
}

// Digits only, at least one, no sign: what QByteArray::toLongLong alone would let through
// ("+1", " 1") must not pass for an id.
bool digits(QByteArrayView text) {
    // Fifteen digits stay well below the qint64 limit, so an accepted text cannot overflow
    // toLongLong().
    if (text.isEmpty() || text.size() > 15)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

QByteArray recordLine(int writer, qint64 seq, std::mt19937& random) {
    static const char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const QByteArray id = 'w' + QByteArray::number(writer) + 'n' + QByteArray::number(seq);
    // 6 to 40 characters, and the alphabet holds no comma: the parser insists on exactly one
    // between id and payload.
    QByteArray payload(6 + int(random() % 35), '\0');
    for (char& c : payload)
        c = Alphabet[random() % 36];
    const QByteArray kept = id + ',' + payload;
    return kept + ',' + hex8(checksum(kept)) + ",x\r\n";
}

ResultRecord parseResultLine(QByteArrayView line) {
    ResultRecord r;
    const qsizetype lastComma = line.lastIndexOf(',');
    if (lastComma < 0 || line.size() - lastComma - 1 != 8)
        return r;
    const QByteArrayView kept = line.first(lastComma);
    if (hex8(checksum(kept)) != line.sliced(lastComma + 1))
        return r;
    const qsizetype comma = kept.indexOf(',');
    const QByteArrayView id = kept.first(comma < 0 ? 0 : comma);
    const qsizetype n = id.indexOf('n');
    // After a leading 'w' the 'n' is at index 1 or later, so the slice length is never negative;
    // "wn5" leaves an empty writer, which digits() refuses.
    if (comma < 0 || kept.sliced(comma + 1).contains(',') || !id.startsWith('w') || n < 0 ||
        !digits(id.sliced(1, n - 1)) || !digits(id.sliced(n + 1)))
        return r;
    r.writer = id.sliced(1, n - 1).toInt();
    r.seq = id.sliced(n + 1).toLongLong();
    r.whole = true;
    return r;
}

} // namespace pq::soak
