#include "folderlock.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace pq {

namespace {

// How long a lock file may name nobody while its maker writes its name.
constexpr time_t UnnamedGraceSeconds = 2;

// Whether nobody holds the lock file at `path`: a running copy keeps it locked (flock) for
// as long as it runs, from the moment it made it, so a file that is not locked and was made
// a while ago belongs to nobody.
bool unlockedForAWhile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool free = ::fstat(fd, &st) == 0 && ::time(nullptr) - st.st_mtime >= UnnamedGraceSeconds &&
                ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free)
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return free;
}

} // namespace

QString FolderLock::fileName() {
    return QStringLiteral("pQuellisardo.lock");
}

FolderLock::FolderLock(const QString& folder) : m_path(folder + fileName()), m_lock(m_path) {
    m_lock.setStaleLockTime(0);
}

FolderLock::Outcome FolderLock::take() {
    if (m_lock.tryLock(0))
        return Outcome::Taken;
    if (m_lock.error() != QLockFile::LockFailedError)
        return Outcome::Unavailable;
    // A lock file that names no process was left by a copy stopped before it wrote its name
    // (killed in that instant, or a power cut that lost the file's content). Kept, it would
    // keep every later copy, the service too, from ever starting: taken over like a dead
    // copy's lock once nobody holds it.
    if (holderPid() == 0 && unlockedForAWhile(m_path) && m_lock.removeStaleLockFile() &&
        m_lock.tryLock(0))
        return Outcome::Taken;
    return Outcome::HeldByAnother;
}

qint64 FolderLock::holderPid() const {
    qint64 pid = 0;
    QString host;
    QString app;
    return m_lock.getLockInfo(&pid, &host, &app) ? pid : 0;
}

} // namespace pq
