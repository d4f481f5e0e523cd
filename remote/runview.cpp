/*
 * Packs the running copy's status, its sites and its site table into one JSON update, and reads
 * such an update back into a RunState. The reader checks the top-level fields and parses the sites
 * into temporary storage before it touches the RunState, which is what makes a refusal free of
 * side effects. Keys and value forms are spelled out separately on the writing and reading sides,
 * so a change to one needs the same change in the other. The table travels as opaque text: it
 * stays packed in State until unpackTable is called with the expected image size.
 */
#include "runview.h"

#include "problem.h"

#include <QJsonArray>

namespace pq::remote {

namespace {

// A count as JSON keeps its value up to 2^53, far beyond what a run delivers.
bool readCount(const QJsonValue& value, qint64* out) {
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // Written as a negation so that NaN, which fails both comparisons, is refused too. The range
    // comes first because casting a double beyond qint64 is undefined; the round trip then refuses
    // fractions, as 2.5 becomes 2 and differs.
    if (!(d >= 0 && d <= 9007199254740992.0) || d != double(qint64(d)))
        return false;
    *out = qint64(d);
    return true;
}

// An invalid lastConversion is sent as -1, since 0 is itself a valid time, the epoch.
QJsonObject siteJson(const RunState& run, int slot) {
    const SiteState& s = run.site(slot);
    QJsonArray minutes;
    // Each entry is a pair, minute first and lines second; readSite relies on that order and on
    // exactly two elements.
    for (const auto& [minute, lines] : run.minuteCounts(slot))
        minutes.append(QJsonArray{double(minute), double(lines)});
    return QJsonObject{
        {QStringLiteral("lines"), double(s.linesDelivered)},
        {QStringLiteral("last"),
         s.lastConversion.isValid() ? double(s.lastConversion.toMSecsSinceEpoch()) : -1.0},
        {QStringLiteral("error"), s.error},
        {QStringLiteral("repeats"), double(s.errorRepeats)},
        {QStringLiteral("held"), s.heldByWriter},
        {QStringLiteral("missing"), s.sourceMissing},
        {QStringLiteral("visited"), s.visited},
        {QStringLiteral("minutes"), minutes},
    };
}

// On false, state and minutes may be partly filled, so callers pass scratch objects and discard
// them.
bool readSite(const QJsonValue& value, SiteState* state, QList<QPair<qint64, qint64>>* minutes) {
    if (!value.isObject())
        return false;
    const QJsonObject o = value.toObject();
    qint64 last = -1;
    const QJsonValue lastValue = o.value(QStringLiteral("last"));
    // Exactly -1 is let through and leaves last at -1; other negative numbers fail in readCount.
    if (!(lastValue.isDouble() && lastValue.toDouble() == -1.0) && !readCount(lastValue, &last))
        return false;
    if (!readCount(o.value(QStringLiteral("lines")), &state->linesDelivered) ||
        !readCount(o.value(QStringLiteral("repeats")), &state->errorRepeats) ||
        !o.value(QStringLiteral("error")).isString() || !o.value(QStringLiteral("held")).isBool() ||
        !o.value(QStringLiteral("missing")).isBool() ||
        !o.value(QStringLiteral("visited")).isBool() ||
        !o.value(QStringLiteral("minutes")).isArray())
        return false;
    state->lastConversion = last >= 0 ? QDateTime::fromMSecsSinceEpoch(last) : QDateTime();
    state->error = o.value(QStringLiteral("error")).toString();
    state->heldByWriter = o.value(QStringLiteral("held")).toBool();
    state->sourceMissing = o.value(QStringLiteral("missing")).toBool();
    state->visited = o.value(QStringLiteral("visited")).toBool();
    const QJsonArray list = o.value(QStringLiteral("minutes")).toArray();
    // A longer list is refused whole, not cut, which bounds what one site can add.
    if (list.size() > RunState::ChartMinutes)
        return false;
    for (const QJsonValue& entry : list) {
        // toArray() answers an empty array for anything that is not one, so the size check below
        // catches wrong types as well.
        const QJsonArray pair = entry.toArray();
        qint64 minute = 0, lines = 0;
        if (pair.size() != 2 || !readCount(pair[0], &minute) || !readCount(pair[1], &lines))
            return false;
        minutes->append({minute, lines});
    }
    return true;
}

} // namespace

QString packTable(const QByteArray& image) {
    // qCompress puts the uncompressed length in the first four bytes, which unpackTable compares
    // with the size it expects. Base64 is plain ASCII, so Latin-1 loses nothing.
    return QString::fromLatin1(qCompress(image).toBase64());
}

std::optional<QByteArray> unpackTable(const QString& packed, qsizetype imageSize) {
    const auto decoded =
        QByteArray::fromBase64Encoding(packed.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // qUncompress trusts the length the data starts with: check it before it allocates.
    const QByteArray& bytes = *decoded;
    // The length is big-endian: an image of 526320 bytes starts with 00 08 07 F0. Going through
    // quint8 keeps bytes above 127 from being sign-extended and spoiling the sum.
    if (bytes.size() < 4 ||
        (quint32(quint8(bytes[0])) << 24 | quint32(quint8(bytes[1])) << 16 |
         quint32(quint8(bytes[2])) << 8 | quint32(quint8(bytes[3]))) != quint32(imageSize))
        return std::nullopt;
    // Damaged data gives an empty array, which the size check then refuses for any imageSize above
    // 0.
    QByteArray image = qUncompress(bytes);
    if (image.size() != imageSize)
        return std::nullopt;
    return image;
}

QJsonObject stateUpdate(const CopyStatus& status, const RunState& run, int siteCount,
                        const QString& packedTable) {
    QJsonArray sites;
    // A record does not carry its slot: its position in the array is the slot, so none may be
    // skipped or reordered.
    for (int slot = 0; slot < siteCount; ++slot)
        sites.append(siteJson(run, slot));
    return QJsonObject{
        {QStringLiteral("type"), QLatin1String(StateType)},
        {QStringLiteral("pid"), double(status.pid)},
        {QStringLiteral("running"), status.running},
        {QStringLiteral("status"), status.statusText},
        {QStringLiteral("statusRich"), status.statusRichText},
        {QStringLiteral("revision"), double(status.listRevision)},
        {QStringLiteral("table"), packedTable},
        {QStringLiteral("sites"), sites},
    };
}

// The type field is not looked at here; telling a state update from another kind is up to the
// caller.
std::optional<State> readStateUpdate(const QJsonObject& update, RunState& run, QString* problem) {
    State state;
    qint64 pid = 0, revision = 0;
    const QJsonValue sites = update.value(QStringLiteral("sites"));
    if (!readCount(update.value(QStringLiteral("pid")), &pid) ||
        !readCount(update.value(QStringLiteral("revision")), &revision) ||
        !update.value(QStringLiteral("running")).isBool() ||
        !update.value(QStringLiteral("status")).isString() ||
        !update.value(QStringLiteral("statusRich")).isString() ||
        !update.value(QStringLiteral("table")).isString() || !sites.isArray()) {
        failWith(problem, QStringLiteral("a state update without its fields"));
        return std::nullopt;
    }
    const QJsonArray list = sites.toArray();
    // Slots run from 0 to 254, the same range a convert request may name.
    if (list.size() > 255) {
        failWith(problem, QStringLiteral("a state update of more than 255 sites"));
        return std::nullopt;
    }
    std::vector<std::pair<SiteState, QList<QPair<qint64, qint64>>>> read(size_t(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i)
        if (!readSite(list[i], &read[size_t(i)].first, &read[size_t(i)].second)) {
            failWith(problem, QStringLiteral("a state update with a malformed site %1").arg(i));
            return std::nullopt;
        }
    // From here on nothing returns early, so run receives the whole update.
    for (size_t i = 0; i < read.size(); ++i)
        run.mirrorSite(int(i), read[i].first, read[i].second);
    // With three sites read, slots 0 to 2 were just mirrored and those from 3 on are dropped.
    run.keepSites(int(read.size()));
    state.status.pid = pid;
    state.status.listRevision = quint64(revision);
    state.status.running = update.value(QStringLiteral("running")).toBool();
    state.status.statusText = update.value(QStringLiteral("status")).toString();
    state.status.statusRichText = update.value(QStringLiteral("statusRich")).toString();
    state.packedTable = update.value(QStringLiteral("table")).toString();
    state.siteCount = int(read.size());
    return state;
}

} // namespace pq::remote
