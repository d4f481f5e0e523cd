#pragma once

// Real file faults for tests: a file this process cannot write, a lock held by another
// process, a child process under a file size limit. Header-only; Linux.

#include <QFile>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pq::test {

inline bool runningAsRoot() {
    return ::geteuid() == 0;
}

// Makes a file refuse writing for this process. Permission bits do not stop root, so as
// root the file is made immutable instead (the flag needs CAP_LINUX_IMMUTABLE and a file
// system that knows it). ok() tells whether the fault is in place; the file is made
// writable again on destruction, so the temporary folder can be removed.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const QString& path) : ReadOnlyFile(path, 0444, 0644) {}
    ~ReadOnlyFile() { restore(); }

    // Writable again before the object goes.
    void restore() {
        if (m_immutable)
            setImmutable(false);
        else if (m_ok)
            ::chmod(m_path.constData(), m_writableMode);
        m_immutable = m_ok = false;
    }

protected:
    ReadOnlyFile(const QString& path, mode_t readOnlyMode, mode_t writableMode)
        : m_path(QFile::encodeName(path)), m_writableMode(writableMode) {
        if (runningAsRoot()) {
            m_immutable = setImmutable(true);
            m_ok = m_immutable;
        } else {
            m_ok = ::chmod(m_path.constData(), readOnlyMode) == 0;
        }
    }

public:
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool ok() const { return m_ok; }
    static const char* skipReason() {
        return "running as root, and the immutable flag cannot be set here";
    }

private:
    bool setImmutable(bool on) {
        const int fd = ::open(m_path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    QByteArray m_path;
    mode_t m_writableMode = 0644;
    bool m_ok = false;
    bool m_immutable = false;
};

// A folder in which this process may create, rename and remove nothing: read and search
// only, or immutable as root (files already in it may still be written in place).
class ReadOnlyFolder : public ReadOnlyFile {
public:
    explicit ReadOnlyFolder(const QString& path) : ReadOnlyFile(path, 0555, 0755) {}
};

// Another process that holds flock(`operation`) on a file until this object goes.
class LockHolder {
public:
    LockHolder(const QString& path, int operation) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const QByteArray native = QFile::encodeName(path);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
            const char state = fd >= 0 && ::flock(fd, operation) == 0 ? '1' : '0';
            (void)!::write(ready[1], &state, 1);
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char state = '0';
        if (m_pid > 0) {
            while (::read(ready[0], &state, 1) < 0 && errno == EINTR) {
            }
        }
        ::close(ready[0]);
        m_ok = state == '1';
    }
    ~LockHolder() {
        if (m_release >= 0)
            ::close(m_release);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool ok() const { return m_ok; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_ok = false;
};

// Runs `body` in a forked child, under a file size limit when `fileSizeLimit` is not
// negative, and answers the child's exit code (body's result, 0..255), 254 when body
// threw, or -1 when the child did not end normally.
inline int runInChild(const std::function<int()>& body, qint64 fileSizeLimit = -1) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (fileSizeLimit >= 0) {
            // Exceeding the limit must fail the write, not end the child.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(253);
        }
        int rc = 254;
        try {
            rc = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(rc & 0xff);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace pq::test
