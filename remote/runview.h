#pragma once

// What the running copy tells the windows attached to it, as updates of the channel: how
// its automatic run stands and the list of sites it runs, once a cycle and once a second.

#include "conversion/runstate.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace pq::remote {

// The running copy at a glance.
struct CopyStatus {
    qint64 pid = 0;
    bool running = true;      // the run state of its start button
    QString statusText;       // its status bar, plain
    QString statusRichText;   // the same as its label shows it
    quint64 listRevision = 0; // grows with every change of its site list
};

// The site table's raw image (what the settings file holds) as an update carries it:
// compressed (255 slots are mostly zeros), in base64. Unpacked only at exactly `imageSize`.
QString packTable(const QByteArray& image);
std::optional<QByteArray> unpackTable(const QString& packed, qsizetype imageSize);

// How the copy and its first `siteCount` sites stand, with the list it runs (`packedTable`).
// One update says it all, so a window that reads late needs only the newest one.
QJsonObject stateUpdate(const CopyStatus& status, const RunState& run, int siteCount,
                        const QString& packedTable);
struct State {
    CopyStatus status;
    int siteCount = 0;
    QString packedTable;
};
// Reads a state update: the copy's status, and every site's state mirrored into `run` (the
// sites past the count dropped). Nothing changes when it is malformed.
std::optional<State> readStateUpdate(const QJsonObject& update, RunState& run, QString* problem);

inline constexpr char StateType[] = "state";

} // namespace pq::remote
