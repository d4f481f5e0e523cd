#pragma once

#include <QLockFile>
#include <QString>

namespace pq {

// One copy of the program per data folder: a lock file beside the settings, held for the
// whole run. A lock left by a copy that was killed (its process is gone, or the machine
// was restarted) is taken over, and so is one that names no process and that nobody holds;
// age alone never makes a lock stale, since a copy runs for months.
class FolderLock {
public:
    enum class Outcome {
        Taken,         // this copy owns the folder
        HeldByAnother, // a running copy owns it
        Unavailable,   // no lock file can be made there (no right, no such folder)
    };

    // `folder` with its trailing '/'.
    explicit FolderLock(const QString& folder);
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    Outcome take();

    QString path() const { return m_path; }
    // The process id of the copy that holds the folder, 0 when it cannot be told.
    qint64 holderPid() const;

    static QString fileName();

private:
    QString m_path;
    QLockFile m_lock;
};

} // namespace pq
