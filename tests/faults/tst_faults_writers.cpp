#include "resulthost.h"
#include "support/childprocess.h"
#include "support/files.h"
#include "support/sitefixture.h"

#include "platform/clock.h"
#include "platform/paths.h"
#include "sites/sitetable.h"

#include <QDir>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pq;
using pq::test::readFile;
using pq::test::Site;

namespace {

// How a writer process puts its lines into a source file. None of them takes a lock but
// the one that says so.
enum class Writer {
    LinePerOpen,    // open, write one line, close
    Burst,          // open, write many lines one by one, close
    LineInPieces,   // each line in two writes with a pause between, the file kept open
    LockingBurst,   // as Burst, under an exclusive flock
    LinkedIntoPlace // a whole batch written aside, then linked under the source's name
};

QByteArray lineOf(int site, int n) {
    return "s" + QByteArray::number(site) + "-" + QByteArray::number(n).rightJustified(5, '0') +
           ",t," + QByteArray::number(n) + ",x\r\n";
}

QByteArray resultOf(int site, int n) {
    return "s" + QByteArray::number(site) + "-" + QByteArray::number(n).rightJustified(5, '0') +
           ",t," + QByteArray::number(n) + "\r\n";
}

// The body of a writer process: `lines` lines for site `site` into `path`.
int writeLines(Writer kind, const QByteArray& path, int site, int lines) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int n = 0;
    while (n < lines) {
        switch (kind) {
        case Writer::LinePerOpen: {
            const int fd = ::open(path.constData(), flags, 0666);
            const QByteArray line = lineOf(site, n);
            if (fd < 0 || !pq::test::writeFully(fd, line.constData(), size_t(line.size())))
                return 1;
            ::close(fd);
            ++n;
            break;
        }
        case Writer::Burst:
        case Writer::LockingBurst:
        case Writer::LineInPieces: {
            const int fd = ::open(path.constData(), flags, 0666);
            if (fd < 0)
                return 1;
            if (kind == Writer::LockingBurst && ::flock(fd, LOCK_EX) != 0)
                return 1;
            for (int i = 0; i < 40 && n < lines; ++i, ++n) {
                const QByteArray line = lineOf(site, n);
                if (kind == Writer::LineInPieces) {
                    const qsizetype half = line.size() / 2;
                    if (!pq::test::writeFully(fd, line.constData(), size_t(half)))
                        return 1;
                    ::usleep(200);
                    if (!pq::test::writeFully(fd, line.constData() + half,
                                              size_t(line.size() - half)))
                        return 1;
                } else if (!pq::test::writeFully(fd, line.constData(), size_t(line.size()))) {
                    return 1;
                }
            }
            ::close(fd);
            break;
        }
        case Writer::LinkedIntoPlace: {
            const QByteArray aside = path + ".aside";
            QByteArray batch;
            const int first = n;
            for (int i = 0; i < 200 && n < lines; ++i, ++n)
                batch += lineOf(site, n);
            const int fd =
                ::open(aside.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0 || !pq::test::writeFully(fd, batch.constData(), size_t(batch.size())))
                return 1;
            ::close(fd);
            // Put in place only under a free name: the one there waits for its conversion.
            while (::link(aside.constData(), path.constData()) != 0) {
                if (errno != EEXIST)
                    return 1;
                ::usleep(500);
            }
            ::unlink(aside.constData());
            (void)first;
            break;
        }
        }
        if (n % 97 == 0)
            ::usleep(100);
    }
    return 0;
}

pid_t startWriter(Writer kind, const QString& path, int site, int lines) {
    const QByteArray native = QFile::encodeName(path);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Another program: nothing of this process's open files (and their leases).
        ::close_range(3, ~0U, 0);
        ::_exit(writeLines(kind, native, site, lines));
    }
    return pid;
}

} // namespace

class TestFaultWriters : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void writersThatTakeNoLockLoseAndDoubleNothing();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestFaultWriters::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    setExeFolderForTesting(m_dir->path());
    resetSiteTableForTesting();
    setClockForTesting([] { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)); });
}

void TestFaultWriters::cleanup() {
    setClockForTesting({});
    setExeFolderForTesting(QString());
    m_dir.reset();
}

// Writer processes of every kind feed sources while sites are converted over and over, as
// the run cycle does: every line reaches both result files of its site exactly once and
// whole, and both result files end up alike.
void TestFaultWriters::writersThatTakeNoLockLoseAndDoubleNothing() {
    struct Feed {
        Writer kind;
        bool deleteSource;
    };
    const QList<Feed> feeds = {{Writer::LinePerOpen, true},     {Writer::Burst, true},
                               {Writer::LineInPieces, true},    {Writer::LockingBurst, true},
                               {Writer::LinkedIntoPlace, true}, {Writer::LinePerOpen, false},
                               {Writer::LineInPieces, false}};
    constexpr int Lines = 2000;
    QList<InfoSet> sites;
    QList<pid_t> writers;
    for (int i = 0; i < feeds.size(); ++i) {
        sites.append(pq::test::makeRecord(
            pq::test::site({.name = QStringLiteral("site%1").arg(i),
                            .start = QStringLiteral("1"),
                            .count = QStringLiteral("1"),
                            .source = path(QStringLiteral("in%1.txt").arg(i)),
                            .save1 = path(QStringLiteral("out%1-1.txt").arg(i)),
                            .save2 = path(QStringLiteral("out%1-2.txt").arg(i)),
                            .autoRun = true,
                            .deleteSource = feeds[i].deleteSource}),
            i));
    }
    for (int i = 0; i < feeds.size(); ++i) {
        writers.append(
            startWriter(feeds[i].kind, path(QStringLiteral("in%1.txt").arg(i)), i, Lines));
        QVERIFY(writers.last() > 0);
    }

    pq::test::ResultFileHost host;
    const auto cycle = [&] {
        for (const InfoSet& site : sites)
            pq::test::convertAndLog(site, host);
    };
    int running = int(writers.size());
    int cycles = 0;
    // Bounded, so that a fault that stalls a writer (a source never freed for the writer
    // that links batches into place) fails the test instead of hanging it.
    constexpr int MaxCycles = 5000;
    while (running > 0 && cycles < MaxCycles) {
        cycle();
        ++cycles;
        for (pid_t& pid : writers) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a writer failed");
                pid = 0;
                --running;
            }
        }
        ::usleep(2000);
    }
    for (pid_t pid : writers) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    QVERIFY2(running == 0, "the writers did not finish");
    // The writers are done: what they left is converted, and held files are let go.
    for (int i = 0; i < 3; ++i)
        cycle();

    for (int i = 0; i < feeds.size(); ++i) {
        const QByteArray one = readFile(path(QStringLiteral("out%1-1.txt").arg(i)));
        const QByteArray two = readFile(path(QStringLiteral("out%1-2.txt").arg(i)));
        QCOMPARE(one, two);
        QHash<QByteArray, int> seen;
        int garbled = 0;
        for (const QByteArray& line : one.split('\n')) {
            if (!line.isEmpty())
                ++seen[line + '\n'];
        }
        QByteArray expected;
        int lost = 0;
        int doubled = 0;
        for (int n = 0; n < Lines; ++n) {
            const int copies = seen.take(resultOf(i, n));
            lost += copies == 0;
            doubled += copies > 1 ? copies - 1 : 0;
        }
        garbled = int(seen.size());
        QVERIFY2(lost == 0 && doubled == 0 && garbled == 0,
                 qPrintable(QStringLiteral("site %1: %2 lost, %3 doubled, %4 garbled")
                                .arg(i)
                                .arg(lost)
                                .arg(doubled)
                                .arg(garbled)));
        if (feeds[i].deleteSource)
            QVERIFY(!QFile::exists(path(QStringLiteral("in%1.txt").arg(i))));
    }
    // Only sharing conflicts were logged: sources held by their writers at a tick.
    const QByteArray log = readFile(path("LogFile.Log"));
    for (const QByteArray& line : log.split('\n'))
        QVERIFY2(line.isEmpty() || line.contains("being used by another process"),
                 line.constData());
    qInfo("%d writers, %d lines each, %d cycles while they wrote, %d sharing conflicts logged",
          int(feeds.size()), Lines, cycles, int(log.count('\n')));
}

QTEST_GUILESS_MAIN(TestFaultWriters)
#include "tst_faults_writers.moc"
