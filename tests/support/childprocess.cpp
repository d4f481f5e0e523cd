/*
 * Puts real faults in place for tests, mostly by forking children that hold a file, lock or limit
 * while the parent checks the code under test. Helper children report one state byte over a pipe,
 * and the parent's constructor waits for it, so the fault is settled when the object exists.
 * LockHolder and HeldWriter end their child by closing a pipe and then reap it; the order matters,
 * since the child leaves only at end of file. Children that run a test body answer through their
 * exit code instead. The limit and mount functions change the calling process itself and therefore
 * belong inside such a child.
 */
#include "childprocess.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace pq::test {

bool writeFully(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, data, n);
        if (done < 0 && errno == EINTR)
            continue;
        // A result of 0 would never shrink `n`, so it counts as failure instead of looping
        // forever.
        if (done <= 0)
            return false;
        data += done;
        n -= size_t(done);
    }
    return true;
}

bool readFully(int fd, char* to, size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, to, n);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 means the other end is closed. Bytes that arrived before stay in `to`, although the
        // answer is false.
        if (got <= 0)
            return false;
        to += got;
        n -= size_t(got);
    }
    return true;
}

bool runningAsRoot() {
    return ::geteuid() == 0;
}

ReadOnlyFile::ReadOnlyFile(const QString& path, mode_t readOnlyMode, mode_t writableMode)
    : m_path(QFile::encodeName(path)), m_writableMode(writableMode) {
    if (runningAsRoot()) {
        // m_immutable records which way was taken, so restore() undoes exactly that one.
        m_immutable = setImmutable(true);
        m_ok = m_immutable;
    } else {
        m_ok = ::chmod(m_path.constData(), readOnlyMode) == 0;
    }
}

void ReadOnlyFile::restore() {
    if (m_immutable)
        setImmutable(false);
    else if (m_ok)
        ::chmod(m_path.constData(), m_writableMode);
    // Clearing both makes a second call harmless: the destructor does nothing after an explicit
    // restore() or a failed constructor.
    m_immutable = m_ok = false;
}

bool ReadOnlyFile::setImmutable(bool on) {
    // Read-only access is enough to change the flags; it also works on a folder and on a file that
    // is already immutable, where opening for writing would be refused.
    const int fd = ::open(m_path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // The present flags are read first, so only the immutable bit changes and the others are
    // written back as they were.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

LockHolder::LockHolder(const QString& path, int operation, Open open) {
    int ready[2];
    // No byte is ever sent through this pipe; closing the parent's end is the signal to let go.
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    const QByteArray native = QFile::encodeName(path);
    // When the fork fails, the parent's path below still runs: the state stays '0' and the
    // destructor only closes the pipe.
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = open == Writing ? ::open(native.constData(), O_RDWR | O_CREAT, 0666)
                                       : ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        // Without LOCK_NB, flock() waits for a conflicting lock to go, and the constructor waits
        // with it. The lock lasts as long as the child keeps the descriptor open.
        const char state = fd >= 0 && (operation == 0 || ::flock(fd, operation) == 0) ? '1' : '0';
        (void)!::write(ready[1], &state, 1);
        char byte;
        // Returns when the parent closes its end.
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    m_release = release[1];
    // Stays '0' when the child dies without reporting: the parent has closed its own copy of the
    // writing end, so the read meets end of file instead of waiting.
    char state = '0';
    if (m_pid > 0) {
        while (::read(ready[0], &state, 1) < 0 && errno == EINTR) {
        }
    }
    ::close(ready[0]);
    m_ok = state == '1';
}

LockHolder::~LockHolder() {
    // Must come before waitpid(), or parent and child would wait for each other.
    if (m_release >= 0)
        ::close(m_release);
    if (m_pid > 0) {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

HeldWriter::HeldWriter(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    int command[2];
    int reply[2];
    if (::pipe2(command, O_CLOEXEC) != 0)
        return;
    if (::pipe2(reply, O_CLOEXEC) != 0) {
        ::close(command[0]);
        ::close(command[1]);
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(command[1]);
        ::close(reply[0]);
        // Another program: it shares none of the parent's open files (nor their leases).
        for (int other = 3; other < 1024; ++other)
            if (other != command[0] && other != reply[1])
                ::close(other);
        const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT, 0666);
        char state = fd >= 0 ? '1' : '0';
        (void)!::write(reply[1], &state, 1);
        // A length, then that many bytes to write; 0 or a closed pipe: close and end.
        const auto readAll = [&](char* to, size_t n) { return readFully(command[0], to, n); };
        // Takes 65536 bytes, the same bound that write() checks; a longer length would end the
        // loop.
        static char buffer[1 << 16];
        quint32 length = 0;
        while (fd >= 0 && readAll(reinterpret_cast<char*>(&length), sizeof length) && length > 0 &&
               length <= sizeof buffer && readAll(buffer, length)) {
            // A short write counts as failure and is not continued, since the bytes are meant to
            // land in one append.
            state = ::write(fd, buffer, length) == ssize_t(length) ? '1' : '0';
            (void)!::write(reply[1], &state, 1);
        }
        ::_exit(0);
    }
    ::close(command[0]);
    ::close(reply[1]);
    m_command = command[1];
    m_reply = reply[0];
    char state = '0';
    if (m_pid > 0) {
        while (::read(m_reply, &state, 1) < 0 && errno == EINTR) {
        }
    }
    m_ok = state == '1';
}

bool HeldWriter::write(const QByteArray& bytes) {
    // Empty input is refused because a length of 0 tells the child to end.
    if (!m_ok || bytes.isEmpty() || bytes.size() > (1 << 16))
        return false;
    // For "abc" the child receives a four-byte 3, then the three bytes, and answers '1' once they
    // are in the file.
    const quint32 length = quint32(bytes.size());
    if (::write(m_command, &length, sizeof length) != sizeof length ||
        ::write(m_command, bytes.constData(), size_t(bytes.size())) != bytes.size())
        return false;
    char state = '0';
    while (::read(m_reply, &state, 1) < 0 && errno == EINTR) {
    }
    return state == '1';
}

void HeldWriter::close() {
    // Closing the command pipe ends the child's read loop, so the wait below can finish. The
    // members are set to -1 on the way, which lets the destructor call this again after an
    // explicit close().
    if (m_command >= 0)
        ::close(std::exchange(m_command, -1));
    if (m_pid > 0) {
        int status = 0;
        ::waitpid(std::exchange(m_pid, -1), &status, 0);
    }
    if (m_reply >= 0)
        ::close(std::exchange(m_reply, -1));
    m_ok = false;
}

AppendingWriter::AppendingWriter(const QString& path, const QByteArray& bytes) {
    const QByteArray native = QFile::encodeName(path);
    int report[2];
    if (::pipe(report) != 0)
        return;
    // With report[1] at 6, the two close_range() calls in the child close 3 to 5 and everything
    // from 7 up, leaving the standard streams and the report pipe.
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(report[0]);
        // Descriptors shared with the parent would share its lease too: this child is
        // another program, holding nothing of the parent's.
        ::close_range(3, unsigned(report[1]) - 1, 0);
        ::close_range(unsigned(report[1]) + 1, ~0U, 0);
        int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
        // 'w' means opened at once, 'b' held up by a lease, 'e' any other failure, such as a
        // missing file, since O_CREAT is not given.
        const char how = fd >= 0 ? 'w' : errno == EWOULDBLOCK ? 'b' : 'e';
        (void)!::write(report[1], &how, 1);
        // The report has to go out before this blocking open: the parent is still in its
        // constructor and could not give up the lease while waiting for the byte.
        if (fd < 0 && how == 'b')
            fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) ==
                                       ssize_t(bytes.size());
        if (fd >= 0)
            ::close(fd);
        ::_exit(ok ? 0 : 1);
    }
    ::close(report[1]);
    char how = 'e';
    if (m_pid > 0 && ::read(report[0], &how, 1) == 1)
        m_how = how;
    ::close(report[0]);
}

bool AppendingWriter::finish() {
    // The child can be reaped only once, so later calls repeat the stored result; after a failed
    // fork that is false.
    if (m_pid <= 0)
        return m_ok;
    int status = 0;
    m_ok = ::waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    m_pid = -1;
    return m_ok;
}

namespace {

// In a forked child: runs `body` and ends with its result.
[[noreturn]] void endWith(const std::function<int()>& body) {
    // Remains the answer when `body` throws, as the exception must not unwind into the parent's
    // code copied by the fork.
    int rc = 254;
    try {
        rc = body();
    } catch (...) {
    }
    // _exit() does not flush stdio buffers, so output of `body` would be lost without this. The
    // mask keeps the low eight bits: -1 becomes 255 and 256 becomes 0.
    std::fflush(nullptr);
    ::_exit(rc & 0xff);
}

int exitCodeOf(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int runInChild(const std::function<int()>& body, qint64 fileSizeLimit) {
    // Text still buffered here would be copied by the fork and printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (fileSizeLimit >= 0) {
            // Sets the soft and the hard limit, unlike limitFileSize(), so an unprivileged body
            // cannot raise it again.
            const rlimit limit{rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(253);
        }
        endWith(body);
    }
    return exitCodeOf(pid);
}

int runInChildWithin(int seconds, const std::function<int()>& body) {
    // The child's end of the pipe closes when it exits, which wakes the wait.
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(done[0]);
        endWith(body);
    }
    ::close(done[1]);
    if (pid < 0) {
        ::close(done[0]);
        return -1;
    }
    // The child writes nothing; poll() reports the hang-up even though only POLLIN is asked for.
    // This needs the parent's own writing end closed first.
    pollfd wait{done[0], POLLIN, 0};
    int ready;
    do {
        // An interrupted wait starts again with the full time.
        ready = ::poll(&wait, 1, seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    ::close(done[0]);
    // The child is killed and reaped before the answer, so it cannot go on touching the test's
    // files.
    if (ready == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -2;
    }
    return exitCodeOf(pid);
}

bool limitFileSize(qint64 bytes) {
    // By default this signal ends the process; ignored, it lets the write fail with an error.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    // The hard limit is kept as read, because an unprivileged process may raise its soft limit
    // only up to that value.
    limit.rlim_cur = rlim_t(bytes);
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

bool liftFileSizeLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

bool mountTinyFileSystem(const QString& folder, qint64 bytes) {
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    // A new namespace can still pass mounts on to the one it was copied from; making the whole
    // tree private keeps the following mount inside this process.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const QByteArray options = "size=" + QByteArray::number(bytes);
    return ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0,
                   options.constData()) == 0;
}

bool resizeTinyFileSystem(const QString& folder, qint64 bytes) {
    const QByteArray options = "size=" + QByteArray::number(bytes);
    // A remount keeps the files already there. Shrinking below the space in use is refused and
    // gives false.
    return ::mount(nullptr, QFile::encodeName(folder).constData(), nullptr, MS_REMOUNT,
                   options.constData()) == 0;
}

bool mountFileSystemWithoutAttributes(const QString& folder) {
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // ramfs takes no size limit, so use mountTinyFileSystem() to test a full disk.
    return ::mount("ramfs", QFile::encodeName(folder).constData(), "ramfs", 0, nullptr) == 0;
}

bool unmountFileSystem(const QString& folder) {
    // Detaching works even while files on it are open; the file system itself goes when the last
    // of them is closed.
    return ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH) == 0;
}

// Needs a file system with a size limit to come to an end. The filler file stays, which keeps the
// space taken.
bool fillFileSystem(const QString& path) {
    QFile filler(path);
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray chunk(4096, 'f');
    // QFile buffers its writes, so the flush after each 4096 bytes is what brings out the failure.
    // Whatever error stops the loop counts as full.
    while (filler.write(chunk) == chunk.size() && filler.flush()) {
    }
    return true;
}

} // namespace pq::test
