// The line reader and the request decoder of the channel over any bytes a window may send.
//
// Input: byte 0 picks the longest line (a small limit, so that overlong lines are common),
// byte 1 seeds the cuts of the stream into pieces; the rest is the stream.
//
// Properties:
// - the lines are the same whatever the pieces: those of a plain reference (cut at LF, a
//   line over the limit told once, without its bytes, an unfinished one only when it is
//   already over the limit); no more than the limit is ever kept;
// - a request that decodes is within its ranges, encodes to one line, and that line
//   decodes to the same request and encodes the same again;
// - a line that does not decode says why, in one line of text;
// - the same for updates.

#include "fuzzcheck.h"

#include "remote/channel.h"

#include <QJsonObject>

#include <cstdint>
#include <vector>

using namespace pq::remote;

namespace {

struct Seen {
    QByteArray text;
    bool tooLong = false;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> reference(QByteArrayView stream, qsizetype limit) {
    std::vector<Seen> out;
    qsizetype begin = 0;
    for (qsizetype i = 0; i <= stream.size(); ++i) {
        const bool end = i == stream.size();
        if (!end && stream[i] != '\n')
            continue;
        const qsizetype length = i - begin;
        if (length > limit)
            out.push_back({{}, true});
        else if (!end)
            out.push_back({stream.sliced(begin, length).toByteArray(), false});
        begin = i + 1;
    }
    return out;
}

void take(LineReader& reader, std::vector<Seen>& into, qsizetype limit) {
    PQ_CHECK(reader.buffered() >= 0 && reader.buffered() <= limit);
    while (std::optional<LineReader::Line> line = reader.next()) {
        PQ_CHECK(line->text.size() <= limit);
        PQ_CHECK(!line->tooLong || line->text.isEmpty());
        PQ_CHECK(!line->text.contains('\n'));
        into.push_back({line->text, line->tooLong});
    }
}

void checkRequest(const QByteArray& line) {
    QString problem;
    const std::optional<Request> request = decodeRequest(line, &problem);
    if (!request) {
        PQ_CHECK(!problem.isEmpty());
        PQ_CHECK(!problem.contains(QLatin1Char('\n')) && !problem.contains(QLatin1Char('\r')));
        return;
    }
    if (const auto* convert = std::get_if<ConvertSite>(&*request)) {
        PQ_CHECK(convert->slot >= 0 && convert->slot <= 254);
        PQ_CHECK(convert->name.size() <= 255 && convert->name.isValidUtf16());
    }
    const QByteArray encoded = encode(*request);
    PQ_CHECK(!encoded.contains('\n'));
    PQ_CHECK(encoded.size() <= MaxRequestBytes);
    QString again;
    const std::optional<Request> back = decodeRequest(encoded, &again);
    PQ_CHECK(back.has_value());
    PQ_CHECK(*back == *request);
    PQ_CHECK(encode(*back) == encoded);
}

void checkUpdate(const QByteArray& line) {
    QString problem;
    const std::optional<QJsonObject> update = decodeUpdate(line, &problem);
    if (!update) {
        PQ_CHECK(!problem.isEmpty());
        return;
    }
    PQ_CHECK(update->value(QStringLiteral("type")).isString());
    const QByteArray encoded = encodeUpdate(*update);
    PQ_CHECK(!encoded.contains('\n'));
    const std::optional<QJsonObject> back = decodeUpdate(encoded, &problem);
    PQ_CHECK(back.has_value());
    PQ_CHECK(encodeUpdate(*back) == encoded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const qsizetype limit = data[0] == 0xFF ? MaxRequestBytes : qsizetype(data[0]) * 16 + 1;
    uint32_t state = data[1] * 2654435761u + 1;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    const std::vector<Seen> expected = reference(stream, limit);

    LineReader whole(limit);
    std::vector<Seen> fromWhole;
    whole.feed(stream);
    take(whole, fromWhole, limit);
    PQ_CHECK(fromWhole == expected);

    // Pieces of 0 to 63 bytes, as a socket hands them over.
    LineReader pieces(limit);
    std::vector<Seen> fromPieces;
    for (qsizetype at = 0; at < stream.size();) {
        state = state * 1664525u + 1013904223u;
        const qsizetype n = std::min<qsizetype>((state >> 24) % 64, stream.size() - at);
        pieces.feed(stream.sliced(at, n));
        take(pieces, fromPieces, limit);
        at += n;
    }
    PQ_CHECK(fromPieces == expected);

    for (const Seen& line : expected) {
        if (line.tooLong)
            continue;
        checkRequest(line.text);
        checkUpdate(line.text);
    }
    return 0;
}
