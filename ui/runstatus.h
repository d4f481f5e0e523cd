#pragma once

#include <QDateTime>
#include <QString>

namespace pq {

// What the status bar tells the operator at a glance: what the last run cycle or manual
// conversion did, whether the automatic run is on, the errors logged since start-up and
// a settings file that could not be saved.
struct RunStatus {
    enum class Activity { None, Cycle, Manual };

    Activity activity = Activity::None;
    QDateTime when;          // when that cycle or conversion ended
    int sources = 0;         // source files read and cut without an error
    qint64 lines = 0;        // result lines that reached at least one result file
    bool running = true;     // the run state of the start button
    qint64 errors = 0;       // lines logged since start-up
    QString newestError;     // the newest of them, exactly as logged
    QString unsavedSettings; // the settings file the last save could not write; empty once saved
};

// The status as one plain text, the parts joined by " | ".
QString statusText(const RunStatus& status);
// The same text for a label, the settings warning in red.
QString statusRichText(const RunStatus& status);

} // namespace pq
