#pragma once

// Real faults from another process: a lock held by a child, a file size limit that only
// a child carries.

#include <QFile>
#include <QString>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pq::test {

// A child process that holds an exclusive flock on `path` (as a program writing the
// file would) until this object goes.
class LockHolder {
public:
    // Without `takeLock` the child only holds the file open for writing, as a logger that
    // takes no lock does.
    explicit LockHolder(const QString& path, bool takeLock = true) {
        const QByteArray native = QFile::encodeName(path);
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(native.constData(), O_RDWR | O_CREAT, 0666);
            const char ok =
                fd >= 0 && (!takeLock || ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release[0], &c, 1); // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char c = '0';
        m_holding = m_pid > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (m_release >= 0)
            ::close(m_release);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool isHolding() const { return m_holding; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_holding = false;
};

// Runs `work` in a child whose files may not grow beyond `maxFileSize` bytes and answers
// the child's exit status (what `work` returned), or -1 when the child did not exit.
template <typename Work> int exitStatusWithFileSizeLimit(rlim_t maxFileSize, Work work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{maxFileSize, maxFileSize};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(99);
        ::_exit(work());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Runs `work` in a child and answers the child's exit status (what `work` returned), -1
// when it did not exit normally, or -2 when it was still running after `seconds`: then it
// is killed, so work that waits forever fails the test instead of hanging it. The child's
// end of a pipe closes when it exits, which wakes the wait.
template <typename Work> int exitStatusWithin(int seconds, Work work) {
    int done[2];
    if (::pipe(done) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(done[0]);
        ::_exit(work());
    }
    ::close(done[1]);
    if (pid < 0) {
        ::close(done[0]);
        return -1;
    }
    pollfd wait{done[0], POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    ::close(done[0]);
    int status = 0;
    if (ready == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -2;
    }
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace pq::test

namespace pq::test {

// A child process that appends `bytes` to `path` the way a logger that takes no lock does
// (open, write, close). When the file is held by another process's read lease, its first,
// non-blocking open starts the lease break and is refused; the child tells so and then
// waits in a blocking open until the lease is given up, and writes. The parent learns
// which of the two happened before the constructor returns; the destructor waits for the
// child, so the lease must be given up first.
class AppendingWriter {
public:
    AppendingWriter(const QString& path, const QByteArray& bytes) {
        const QByteArray native = QFile::encodeName(path);
        int report[2];
        if (::pipe(report) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(report[0]);
            // Descriptors shared with the parent would share its lease too: this child is
            // another program, holding nothing of the parent's.
            ::close_range(3, unsigned(report[1]) - 1, 0);
            ::close_range(unsigned(report[1]) + 1, ~0U, 0);
            int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
            const char how = fd >= 0 ? 'w' : errno == EWOULDBLOCK ? 'b' : 'e';
            (void)!::write(report[1], &how, 1);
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
    ~AppendingWriter() { finish(); }
    AppendingWriter(const AppendingWriter&) = delete;
    AppendingWriter& operator=(const AppendingWriter&) = delete;

    // Its first open met a lease: it waits for the file.
    bool waiting() const { return m_how == 'b'; }
    // Waits for the child; true when it wrote all its bytes.
    bool finish() {
        if (m_pid <= 0)
            return m_ok;
        int status = 0;
        m_ok =
            ::waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        m_pid = -1;
        return m_ok;
    }

private:
    pid_t m_pid = -1;
    char m_how = 'e';
    bool m_ok = false;
};

} // namespace pq::test
