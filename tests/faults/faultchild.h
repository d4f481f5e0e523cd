#pragma once

// Faults that only a process of its own may carry: a file size limit, a tiny file system
// in a private mount namespace, a kill at a random moment. Header-only; Linux.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pq::test {

// The child could not set up its fault (not root, no mount namespaces): skip, not fail.
inline constexpr int FaultUnavailable = 250;

// Runs `body` in a forked child and answers its exit code (the body's result), 254 when
// the body threw, -1 when the child did not exit normally.
inline int runChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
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

// In a child: files may not grow beyond `bytes` from now on. Only the soft limit is set,
// so liftFileSizeLimit() can take it back.
inline bool limitFileSize(qint64 bytes) {
    std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead of killing
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    limit.rlim_cur = rlim_t(bytes);
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

inline bool liftFileSizeLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// In a child: mounts a memory file system of `bytes` on `folder`, seen by this process
// alone and gone with it.
inline bool mountTinyFileSystem(const QString& folder, qint64 bytes) {
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const QByteArray options = "size=" + QByteArray::number(bytes);
    return ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0,
                   options.constData()) == 0;
}

// In the same child: gives the file system mounted on `folder` a new size.
inline bool resizeTinyFileSystem(const QString& folder, qint64 bytes) {
    const QByteArray options = "size=" + QByteArray::number(bytes);
    return ::mount(nullptr, QFile::encodeName(folder).constData(), nullptr, MS_REMOUNT,
                   options.constData()) == 0;
}

// Fills the file system that holds `path` with one file until it is full.
inline bool fillFileSystem(const QString& path) {
    QFile filler(path);
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray chunk(4096, 'f');
    while (filler.write(chunk) == chunk.size() && filler.flush()) {
    }
    return true;
}

} // namespace pq::test
