#include "fileio.h"

#include "errors.h"
#include "filekind.h"
#include "paths.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/mman.h>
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

constexpr qint64 LargeWrite = DirectWriteFrom;
constexpr qint64 Piece = qint64(8) << 20;
constexpr qint64 DirectAlign = DirectWriteAlign;

// Writes through the page cache; answers 0 or the code of what stopped it, `*written`
// being what went in. In pieces, when `startWriteback`: the disk starts on each piece
// while the next is copied, so the sync after it waits for the last piece only.
int writeBuffered(int fd, const char* data, qint64 len, bool startWriteback, qint64* written) {
    qint64 total = 0;
    int rc = 0;
    while (total < len) {
        const qint64 want = startWriteback ? std::min(Piece, len - total) : len - total;
        const ssize_t n = ::write(fd, data + total, size_t(want));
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
        if (startWriteback) {
            // A hint: where it is refused, the sync does all the work as before.
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            if (end >= n)
                ::sync_file_range(fd, end - n, n, SYNC_FILE_RANGE_WRITE);
        }
    }
    *written = total;
    return rc;
}

// Memory for direct writes, in huge pages where the system gives them: the kernel pins the
// buffer's pages for every write, four of them per piece rather than two thousand. Null
// when none is to be had.
char* hugePageMemory(size_t size) {
    constexpr size_t HugePage = size_t(2) << 20;
    auto* p = static_cast<char*>(std::aligned_alloc(HugePage, size));
    if (p != nullptr)
        ::madvise(p, size, MADV_HUGEPAGE); // a hint; refused, as before
    return p;
}

// The aligned piece of memory that direct writes go through, kept once made.
char* directBuffer() {
    thread_local const std::unique_ptr<char, decltype(&std::free)> buffer(
        hugePageMemory(size_t(Piece)), &std::free);
    return buffer.get();
}

// A DirectBlocks buffer: two huge pages, room for the result of a source's piece (a larger
// one is written through the copy).
constexpr qint64 BlockBuffer = qint64(4) << 20;

// Writes what it can of a large block past the page cache, from the file's position on:
// the unaligned start through the cache, then the aligned rest directly: from the block's
// own memory where that is aligned with the file (placed so by the caller), otherwise
// through an aligned buffer piece by piece, a copy the disk waits for. Filling the cache
// needs fresh memory for every page of the block, which on a virtual machine that gives
// freed memory back to its host costs several times the disk's own time. Answers the bytes
// written; the caller writes the rest (an unaligned end, or all from the first refusal on)
// through the cache, which also reports whatever stopped this.
qint64 writeDirect(int fd, const char* data, qint64 len) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return 0;
    const qint64 head = std::min<qint64>((DirectAlign - at % DirectAlign) % DirectAlign, len);
    const qint64 aligned = head + (len - head) / DirectAlign * DirectAlign;
    const bool inPlace = quintptr(data + head) % quintptr(DirectAlign) == 0;
    char* const buffer = inPlace ? nullptr : directBuffer();
    if (aligned == head || (!inPlace && buffer == nullptr))
        return 0;
    qint64 done = 0;
    if (head > 0 && (writeBuffered(fd, data, head, false, &done) != 0 || done < head))
        return done;
    // The head completes the page that the block before ended in, which nothing touches
    // again: the disk may take it now, beside the direct writes, rather than with the sync.
    if (head > 0)
        ::sync_file_range(fd, at, head, SYNC_FILE_RANGE_WRITE); // a hint
    const int flags = ::fcntl(fd, F_GETFL);
    // Refused where the file system has no direct writes.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0)
        return done;
    while (done < aligned) {
        const qint64 want = inPlace ? aligned - done : std::min(Piece, aligned - done);
        if (!inPlace)
            std::memcpy(buffer, data + done, size_t(want));
        const ssize_t n = ::write(fd, inPlace ? data + done : buffer, size_t(want));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // an alignment this file system refuses, a size limit, a full disk
        done += n;
        if (n < want)
            break;
    }
    ::fcntl(fd, F_SETFL, flags);
    return done;
}

int lockFor(Access access, Share share) {
    if (share == Share::ReadWrite)
        return 0;
    if (share == Share::None || access != Access::Read)
        return LOCK_EX;
    return LOCK_SH;
}

} // namespace

std::shared_ptr<DirectBlocks> DirectBlocks::make() {
    return std::shared_ptr<DirectBlocks>(new DirectBlocks());
}

DirectBlocks::~DirectBlocks() {
    for (char* buffer : m_free)
        std::free(buffer);
}

void DirectBlocks::giveBack(char* buffer) {
    const std::lock_guard lock(m_mutex);
    m_free.push_back(buffer);
}

std::shared_ptr<const QByteArray>
DirectBlocks::place(const std::shared_ptr<const QByteArray>& bytes, qint64 at) {
    const qint64 shift = at % DirectAlign;
    if (bytes->size() < LargeWrite || shift + bytes->size() > BlockBuffer)
        return bytes;
    char* buffer = nullptr;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_free.empty()) {
            buffer = m_free.back();
            m_free.pop_back();
        }
    }
    if (buffer == nullptr && (buffer = hugePageMemory(size_t(BlockBuffer))) == nullptr)
        return bytes;
    std::memcpy(buffer + shift, bytes->constData(), size_t(bytes->size()));
    // The block, and its buffer back to the pool once the block goes.
    struct Held {
        std::shared_ptr<DirectBlocks> pool;
        char* buffer = nullptr;
        QByteArray bytes; // a view of the buffer
        Held() = default;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            bytes = QByteArray();
            if (pool)
                pool->giveBack(buffer);
        }
    };
    const auto held = std::make_shared<Held>();
    held->pool = shared_from_this();
    held->buffer = buffer;
    held->bytes = QByteArray::fromRawData(buffer + shift, bytes->size());
    return std::shared_ptr<const QByteArray>(held, &held->bytes);
}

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
    m_created = false;
    if (path.isEmpty())
        return code::FileNotFound;
    if (path.size() > MaxPathLength)
        return code::PathNotFound;

    // Never wait: an open for writing that meets another process's read lease fails at
    // once (EWOULDBLOCK, a sharing conflict) instead of blocking until the lease is given up.
    int flags = O_CLOEXEC | O_NONBLOCK;
    flags |= access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK also means a FIFO or a device never keeps the open waiting: the callers
    // refuse what is not a regular file. On a regular file it changes nothing else.
    int fd = ::open(native.constData(), flags, 0666);
    // A missing file is created, and the caller told so (its folder needs a sync for the
    // name to last). A file that another process creates meanwhile is opened as it is.
    if (fd < 0 && errno == ENOENT && disposition != Disposition::OpenExisting) {
        fd = ::open(native.constData(), flags | O_CREAT | O_EXCL, 0666);
        m_created = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = ::open(native.constData(), flags | O_CREAT, 0666);
    }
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
    qint64 total = 0;
    int rc = 0;
    if (len >= LargeWrite)
        total = writeDirect(m_fd, data, len);
    if (total < len) {
        qint64 more = 0;
        // An unaligned end after direct writes stays in the cache for the next block's head;
        // a large rest (no direct writes here) starts the disk piece by piece.
        rc = writeBuffered(m_fd, data + total, len - total, len - total >= LargeWrite, &more);
        total += more;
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

qint64 readFileAt(int fd, qint64 at, char* data, qint64 len) {
    qint64 got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, data + got, size_t(len - got), off_t(at + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    return got;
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

int replaceFileContents(const QString& path, QByteArrayView bytes, bool* replaced) {
    if (replaced)
        *replaced = false;
    const QString temp = path + QStringLiteral(".tmp");
    NativeFile file;
    int rc = file.open(temp, Access::ReadWrite, Disposition::CreateAlways, Share::None);
    if (rc == 0)
        rc = file.write(bytes.constData(), bytes.size());
    if (rc == 0)
        rc = file.sync();
    file.close();
    if (rc == 0)
        rc = renameFile(temp, path);
    if (rc != 0) {
        deleteFile(temp);
        return rc;
    }
    if (replaced)
        *replaced = true;
    return syncFolder(QFileInfo(path).absolutePath());
}

} // namespace pq
