#include "folderlock.h"

namespace pq {

QString FolderLock::fileName() {
    return QStringLiteral("pQuellisardo.lock");
}

FolderLock::FolderLock(const QString& folder) : m_path(folder + fileName()), m_lock(m_path) {
    m_lock.setStaleLockTime(0);
}

FolderLock::Outcome FolderLock::take() {
    if (m_lock.tryLock(0))
        return Outcome::Taken;
    return m_lock.error() == QLockFile::LockFailedError ? Outcome::HeldByAnother
                                                        : Outcome::Unavailable;
}

qint64 FolderLock::holderPid() const {
    qint64 pid = 0;
    QString host;
    QString app;
    return m_lock.getLockInfo(&pid, &host, &app) ? pid : 0;
}

} // namespace pq
