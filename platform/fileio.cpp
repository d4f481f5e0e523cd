#include "fileio.h"

#include "errors.h"
#include "filekind.h"
#include "paths.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pq {

namespace {

// A file size limit must surface as a failed write, not kill the process.
void ignoreFileSizeSignal() {
    static const bool once = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)once;
}

int lockFor(Access access, Share share) {
    if (share == Share::ReadWrite)
        return 0;
    if (share == Share::None || access != Access::Read)
        return LOCK_EX;
    return LOCK_SH;
}

} // namespace

int codeFromErrno(int err) {
    switch (err) {
    case ENOENT:
        return code::FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
        return code::PathNotFound;
    case EMFILE:
    case ENFILE:
        return code::TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return code::AccessDenied;
    case EWOULDBLOCK:
        return code::SharingViolation;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return code::DiskFull;
    default:
        return 1000 + err; // outside the table: "I/O error %d" keeps it recognisable
    }
}

QString systemMessage(int c) {
    switch (c) {
    case 2:
        return QStringLiteral("The system cannot find the file specified.");
    case 3:
        return QStringLiteral("The system cannot find the path specified.");
    case 4:
        return QStringLiteral("The system cannot open the file.");
    case 5:
        return QStringLiteral("Access is denied.");
    case 32:
        return QStringLiteral(
            "The process cannot access the file because it is being used by another process.");
    case 100:
        return QStringLiteral("Reached the end of the file.");
    case 101:
        return QStringLiteral("There is not enough space on the disk.");
    default:
        return QStringLiteral("System error code: %1.").arg(c);
    }
}

NativeFile::~NativeFile() {
    close();
}

int NativeFile::open(const QString& path, Access access, Disposition disposition, Share share) {
    ignoreFileSizeSignal();
    close();
    if (path.isEmpty())
        return code::FileNotFound;
    if (path.size() > MaxPathLength)
        return code::PathNotFound;

    // Never wait: an open for writing that meets another process's read lease fails at
    // once (EWOULDBLOCK, a sharing conflict) instead of blocking until the lease is given up.
    int flags = O_CLOEXEC | O_NONBLOCK;
    flags |= access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
    if (disposition != Disposition::OpenExisting)
        flags |= O_CREAT;
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK also means a FIFO or a device never keeps the open waiting: the callers
    // refuse what is not a regular file. On a regular file it changes nothing else.
    const int fd = ::open(native.constData(), flags, 0666);
    if (fd < 0)
        return codeFromErrno(errno);

    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return codeFromErrno(err);
    }
    if (const int lock = lockFor(access, share); lock != 0) {
        if (::flock(fd, lock | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            return codeFromErrno(err);
        }
    }
    // Emptying comes after the sharing check, so a refused opener destroys nothing.
    if (disposition == Disposition::CreateAlways && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        return codeFromErrno(err);
    }
    m_fd = fd;
    return 0;
}

qint64 NativeFile::size() const {
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return -1;
    return st.st_size;
}

int NativeFile::read(char* buffer, qint64 len, qint64* got) {
    qint64 total = 0;
    while (total < len) {
        const ssize_t n = ::read(m_fd, buffer + total, size_t(len - total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (got)
                *got = total;
            return codeFromErrno(errno);
        }
        if (n == 0)
            break;
        total += n;
    }
    if (got)
        *got = total;
    return 0;
}

int NativeFile::readAll(QByteArray& out) {
    out.clear();
    const qint64 sz = size();
    off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
    if (sz < 0 || pos < 0)
        return codeFromErrno(errno);
    qint64 expected = sz - pos;
    if (expected < 0)
        expected = 0;
    out.resize(expected);
    qint64 got = 0;
    if (const int rc = read(out.data(), expected, &got); rc != 0) {
        out.clear();
        return rc;
    }
    out.resize(got);
    // The file may have grown since its size was taken: read on to its end.
    char chunk[65536];
    for (;;) {
        qint64 more = 0;
        if (const int rc = read(chunk, sizeof chunk, &more); rc != 0) {
            out.clear();
            return rc;
        }
        if (more == 0)
            break;
        out.append(chunk, more);
    }
    return 0;
}

int NativeFile::write(const char* data, qint64 len, qint64* written) {
    // A large block goes in pieces, and the disk starts on each piece while the next is
    // copied: the sync that makes it durable then waits for the last piece only, not for
    // the whole block written after the copy.
    constexpr qint64 Piece = qint64(8) << 20;
    const bool inPieces = len >= 4 * Piece;
    qint64 total = 0;
    int rc = 0;
    while (total < len) {
        const qint64 want = inPieces ? std::min(Piece, len - total) : len - total;
        const ssize_t n = ::write(m_fd, data + total, size_t(want));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = codeFromErrno(errno);
            break;
        }
        if (n == 0) {
            rc = code::DiskFull;
            break;
        }
        total += n;
        if (inPieces) {
            // A hint: where it is refused, the sync does all the work as before.
            const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
            if (end >= n)
                ::sync_file_range(m_fd, end - n, n, SYNC_FILE_RANGE_WRITE);
        }
    }
    if (written)
        *written = total;
    if (rc != 0 && total > 0 && rc != code::DiskFull)
        rc = code::DiskFull; // a short write is reported as such, whatever stopped it
    return rc;
}

int NativeFile::seek(qint64 pos) {
    return ::lseek(m_fd, pos, SEEK_SET) < 0 ? codeFromErrno(errno) : 0;
}

int NativeFile::seekToEnd(qint64* pos) {
    const off_t p = ::lseek(m_fd, 0, SEEK_END);
    if (p < 0)
        return codeFromErrno(errno);
    if (pos)
        *pos = p;
    return 0;
}

int NativeFile::truncate(qint64 len) {
    return ::ftruncate(m_fd, len) != 0 ? codeFromErrno(errno) : 0;
}

int NativeFile::sync() {
    return ::fsync(m_fd) != 0 ? codeFromErrno(errno) : 0;
}

void NativeFile::close() {
    if (m_fd >= 0) {
        ::close(m_fd); // also drops the lock
        m_fd = -1;
    }
}

bool fileExists(const QString& path) {
    if (path.isEmpty() || path.size() > MaxPathLength)
        return false;
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int deleteFile(const QString& path) {
    if (path.size() > MaxPathLength)
        return code::PathNotFound;
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return code::AccessDenied;
    return ::unlink(native.constData()) != 0 ? codeFromErrno(errno) : 0;
}

int renameFile(const QString& from, const QString& to) {
    if (from.size() > MaxPathLength || to.size() > MaxPathLength)
        return code::PathNotFound;
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0
               ? codeFromErrno(errno)
               : 0;
}

int syncFolder(const QString& folder) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return codeFromErrno(errno);
    const int rc = ::fsync(fd) != 0 ? codeFromErrno(errno) : 0;
    ::close(fd);
    return rc;
}

} // namespace pq
