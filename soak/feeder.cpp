#include "feeder.h"
#include "writeall.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pq::soak {

namespace {

// How the drops went, for the report: the retries are lines that arrived while a
// conversion held the file and found it deleted once they got the lock.
struct FeedCounts {
    long appended = 0;
    long renamed = 0;
    long renameFoundAFile = 0;
    long retriedAfterDelete = 0;
};
FeedCounts counts;

// Appends under an exclusive lock to the file that stands under the path once the lock
// is held; a file deleted between the open and the lock is left, and the path opened anew.
bool appendLocked(const QByteArray& path, const QByteArray& lines) {
    for (;;) {
        const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held {};
        struct stat named {};
        const bool same = ::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0 &&
                          held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        if (!same) {
            ::close(fd);
            ++counts.retriedAfterDelete;
            continue;
        }
        const bool ok = writeAll(fd, lines);
        ::close(fd);
        counts.appended += ok;
        return ok;
    }
}

// Writes the lines under another name, then puts that file in place when the path is
// free; otherwise appends to the file that is there.
bool renameIntoPlace(const QByteArray& path, const QByteArray& lines, qint64 seq) {
    const QByteArray part = path + ".part" + QByteArray::number(seq);
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, lines);
    ::close(fd);
    if (!written)
        return false;
    if (::renameat2(AT_FDCWD, part.constData(), AT_FDCWD, path.constData(), RENAME_NOREPLACE) ==
        0) {
        ++counts.renamed;
        return true;
    }
    ++counts.renameFoundAFile;
    const bool appended = errno == EEXIST && appendLocked(path, lines);
    ::unlink(part.constData());
    return appended;
}

int feed(const FeederPlan& plan, int stopFd) {
    std::mt19937 random(20240305);
    std::vector<FILE*> ledgers;
    for (int site : plan.sites) {
        const QByteArray name =
            QFile::encodeName(plan.ledgerFolder + QStringLiteral("/fed-%1.txt").arg(site));
        ledgers.push_back(std::fopen(name.constData(), "w"));
        if (!ledgers.back())
            return 2;
    }
    std::vector<qint64> next(plan.sites.size(), 0);
    for (int batch = 0; batch < plan.maxBatches; ++batch) {
        pollfd stop{stopFd, POLLIN, 0};
        // A short pause between drops, and the stop request ends it at once.
        if (::poll(&stop, 1, int(random() % 4)) > 0)
            break;
        const size_t k = random() % plan.sites.size();
        const int site = plan.sites[k];
        const int count = 1 + int(random() % 8);
        QByteArray lines;
        for (int i = 0; i < count; ++i)
            lines += fedSourceLine(site, next[k] + i);
        const QByteArray path = QFile::encodeName(plan.sourcePaths[k]);
        const bool ok =
            random() % 2 ? appendLocked(path, lines) : renameIntoPlace(path, lines, next[k]);
        if (!ok)
            return 3;
        for (int i = 0; i < count; ++i)
            std::fprintf(ledgers[k], "%lld\n", next[k] + i);
        std::fflush(ledgers[k]);
        next[k] += count;
    }
    for (FILE* f : ledgers)
        std::fclose(f);
    const QByteArray statsPath = QFile::encodeName(plan.ledgerFolder + "/feeder-counts.txt");
    if (FILE* f = std::fopen(statsPath.constData(), "w")) {
        std::fprintf(f,
                     "%ld batches renamed into place, %ld appended under a lock (%ld of them "
                     "because a rename found a file in place); %ld appends found their file "
                     "deleted by a conversion once they had the lock, and started again\n",
                     counts.renamed, counts.appended, counts.renameFoundAFile,
                     counts.retriedAfterDelete);
        std::fclose(f);
    }
    return 0;
}

} // namespace

QByteArray fedSourceLine(int site, qint64 seq) {
    return "s" + QByteArray::number(site) + "-n" + QByteArray::number(seq) + ",t," +
           QByteArray::number(seq % 1000) + ",x\r\n";
}

QByteArray fedResultLine(int site, qint64 seq) {
    return "s" + QByteArray::number(site) + "-n" + QByteArray::number(seq) + ",t," +
           QByteArray::number(seq % 1000);
}

pid_t startFeeder(const FeederPlan& plan, int* stopPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[1]);
        ::_exit(feed(plan, fds[0]));
    }
    ::close(fds[0]);
    *stopPipe = fds[1];
    return pid;
}

int stopFeeder(pid_t pid, int stopPipe) {
    const char byte = 's';
    (void)!::write(stopPipe, &byte, 1);
    ::close(stopPipe);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace pq::soak
