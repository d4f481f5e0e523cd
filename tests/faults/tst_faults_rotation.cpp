#include "resulthost.h"
#include "support/childprocess.h"
#include "support/files.h"
#include "support/sitefixture.h"

#include "conversion/rotation.h"
#include "platform/clock.h"
#include "platform/lease.h"
#include "platform/paths.h"
#include "sites/sitetable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace pq;
using pq::test::readFile;
using pq::test::readFully;
using pq::test::writeFully;

namespace {

QByteArray numbered(int n) {
    return "r" + QByteArray::number(n).rightJustified(6, '0') + ",t," + QByteArray::number(n);
}
QByteArray lineOf(int n) {
    return numbered(n) + ",x\n";
}
QByteArray resultOf(int n) {
    return numbered(n) + "\r\n";
}
QByteArray linesOf(int from, int to) {
    QByteArray out;
    for (int n = from; n < to; ++n)
        out += lineOf(n);
    return out;
}

qint64 nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A logger in another process that keeps its file open and rotates it as it is told, one
// command at a time: write into the file it holds, rename the file away (it writes on into
// it), open the name anew (letting the old file go, or holding it too), copy the file and
// cut it to nothing, remove the name. No command takes a lock.
class ScriptedLogger {
public:
    explicit ScriptedLogger(const QString& path) {
        const QByteArray native = QFile::encodeName(path);
        int command[2];
        int reply[2];
        if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0)
            return;
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Another program: none of the parent's open files (and their leases).
            for (int other = 3; other < 1024; ++other)
                if (other != command[0] && other != reply[1])
                    ::close(other);
            ::_exit(serve(native, command[0], reply[1]));
        }
        ::close(command[0]);
        ::close(reply[1]);
        m_command = command[1];
        m_reply = reply[0];
        m_ok = m_pid > 0;
    }
    ~ScriptedLogger() { close(); }

    bool write(const QByteArray& bytes) { return send('w', bytes); }
    bool renameTo(const QString& to) { return send('r', QFile::encodeName(to)); }
    bool remove() { return send('u', {}); }
    // Opens the name anew; the old file is closed, or, with `holdOld`, kept open too.
    bool reopen(bool holdOld = false) { return send(holdOld ? 'N' : 'n', {}); }
    bool copyTruncate(const QString& copy) { return send('t', QFile::encodeName(copy)); }
    void close() {
        if (m_command >= 0)
            ::close(std::exchange(m_command, -1));
        if (m_pid > 0)
            ::waitpid(std::exchange(m_pid, -1), nullptr, 0);
        if (m_reply >= 0)
            ::close(std::exchange(m_reply, -1));
    }

private:
    bool send(char op, const QByteArray& payload) {
        const quint32 length = quint32(payload.size());
        if (!m_ok || !writeFully(m_command, &op, 1) ||
            !writeFully(m_command, reinterpret_cast<const char*>(&length), sizeof length) ||
            !writeFully(m_command, payload.constData(), size_t(payload.size())))
            return false;
        char state = '0';
        return readFully(m_reply, &state, 1) && state == '1';
    }

    static int serve(const QByteArray& name, int command, int reply) {
        const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
        std::vector<int> held;
        int fd = ::open(name.constData(), flags, 0666);
        char op = 0;
        quint32 length = 0;
        while (readFully(command, &op, 1) &&
               readFully(command, reinterpret_cast<char*>(&length), sizeof length)) {
            QByteArray payload(qsizetype(length), '\0');
            if (!readFully(command, payload.data(), length))
                break;
            bool ok = fd >= 0;
            switch (op) {
            case 'w':
                ok = ok && writeFully(fd, payload.constData(), size_t(payload.size()));
                break;
            case 'r':
                ok = ::rename(name.constData(), payload.constData()) == 0;
                break;
            case 'u':
                ok = ::unlink(name.constData()) == 0;
                break;
            case 'n':
            case 'N':
                if (op == 'N')
                    held.push_back(fd);
                else
                    ::close(fd);
                fd = ::open(name.constData(), flags, 0666);
                ok = fd >= 0;
                break;
            case 't': {
                const QByteArray bytes = readFile(QFile::decodeName(name));
                const int copy = ::open(payload.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                ok = copy >= 0 && writeFully(copy, bytes.constData(), size_t(bytes.size())) &&
                     ::truncate(name.constData(), 0) == 0;
                if (copy >= 0)
                    ::close(copy);
                break;
            }
            default:
                ok = false;
            }
            const char state = ok ? '1' : '0';
            writeFully(reply, &state, 1);
        }
        return 0;
    }

    pid_t m_pid = -1;
    int m_command = -1;
    int m_reply = -1;
    bool m_ok = false;
};

// The body of a logger that rotates on its own while it writes `lines` lines into `name`,
// one about every millisecond: every 150 to 300 lines its file is renamed away (the names
// shifted first: `aside`.1 becomes `aside`.2 and so on, the file becomes `aside`.1), it
// writes on into the renamed file for 0.1 to 0.6 s, and then opens the name anew. Answers
// how many rotations it made, or 255 when a step failed.
//
// A file is renamed away only once `delivered` (the highest line number in a result file)
// holds one of its lines: the run follows a file it has seen under the name, and one that is
// born and renamed away between two of its looks (a cycle stalled on a busy machine) is
// never seen. Real rotations are hours apart; the rate here is what stresses the following.
int rotateWhileWriting(const QByteArray& name, const QByteArray& aside, int lines, quint32 seed,
                       const std::atomic<int>& delivered) {
    std::mt19937 random(seed);
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = ::open(name.constData(), flags, 0666);
    if (fd < 0)
        return 255;
    int rotations = 0;
    int next = 150 + int(random() % 150);
    qint64 reopenAt = -1; // writing on into the renamed file until then
    int firstAtName = 0;  // the first line of the file at the name
    for (int n = 0; n < lines; ++n) {
        if (reopenAt < 0 && n >= next && delivered.load() >= firstAtName) {
            for (int k = rotations; k >= 1; --k) {
                const QByteArray from = aside + '.' + QByteArray::number(k);
                const QByteArray to = aside + '.' + QByteArray::number(k + 1);
                if (::rename(from.constData(), to.constData()) != 0)
                    return 255;
            }
            if (::rename(name.constData(), (aside + ".1").constData()) != 0)
                return 255;
            ++rotations;
            reopenAt = nowMs() + 100 + qint64(random() % 500);
        }
        if (reopenAt >= 0 && nowMs() >= reopenAt) {
            ::close(fd);
            fd = ::open(name.constData(), flags, 0666);
            if (fd < 0)
                return 255;
            reopenAt = -1;
            firstAtName = n;
            next = n + 150 + int(random() % 150);
        }
        const QByteArray line = lineOf(n);
        if (!writeFully(fd, line.constData(), size_t(line.size())))
            return 255;
        ::usleep(1000);
    }
    ::close(fd);
    // A rotation under way ends with the name opened anew, as the logger's reopen does.
    if (reopenAt >= 0) {
        fd = ::open(name.constData(), flags, 0666);
        if (fd < 0)
            return 255;
        ::close(fd);
    }
    return rotations;
}

// The number of the last whole result line of the file at `path`, or -1.
int lastLineIn(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const qint64 tail = 64;
    file.seek(std::max<qint64>(file.size() - tail, 0));
    const QByteArray bytes = file.read(tail);
    const qsizetype end = bytes.lastIndexOf("\r\n");
    const qsizetype start = bytes.lastIndexOf('r', end);
    bool ok = false;
    const int n = end > 0 && start >= 0 ? bytes.mid(start + 1, 6).toInt(&ok) : -1;
    return ok ? n : -1;
}

// How the result lines of lines [0, lines) stand in `bytes`.
struct Tally {
    int lost = 0;
    int doubled = 0;
    int garbled = 0;
    bool inOrder = true;
    QString text() const {
        return QStringLiteral("%1 lost, %2 doubled, %3 garbled, %4")
            .arg(lost)
            .arg(doubled)
            .arg(garbled)
            .arg(inOrder ? "in order" : "out of order");
    }
};

Tally tally(const QByteArray& bytes, int lines) {
    Tally t;
    QHash<QByteArray, int> seen;
    int last = -1;
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        ++seen[line + '\n'];
        bool ok = false;
        const int n = line.mid(1, 6).toInt(&ok);
        if (ok) {
            t.inOrder = t.inOrder && n > last;
            last = n;
        }
    }
    for (int n = 0; n < lines; ++n) {
        const int copies = seen.take(resultOf(n));
        t.lost += copies == 0;
        t.doubled += copies > 1 ? copies - 1 : 0;
    }
    t.garbled = int(seen.size());
    return t;
}

} // namespace

class TestFaultRotation : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void rotatingLoggerLosesAndDoublesNothing_data();
    void rotatingLoggerLosesAndDoublesNothing();
    void fileRenamedAwayIsReadToItsEnd_data();
    void fileRenamedAwayIsReadToItsEnd();
    void rotationWhileStoppedIsDrainedAfterTheRestart_data();
    void rotationWhileStoppedIsDrainedAfterTheRestart();
    void fileSeenButNotConvertedIsFoundAfterARestart_data();
    void fileSeenButNotConvertedIsFoundAfterARestart();
    void fileWaitingAtTheNameIsFollowedWhenRenamed();
    void fileOfTheLastBlockIsFoundAfterARestartWithoutItsRecord_data();
    void fileOfTheLastBlockIsFoundAfterARestartWithoutItsRecord();
    void copiedAndCutFileIsConvertedFromItsStart();
    void atMostAFewOldFilesAreHeld();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    InfoSet siteOf(bool deleteSource) const {
        return pq::test::makeRecord(pq::test::site({.name = QStringLiteral("rotating"),
                                                    .start = QStringLiteral("1"),
                                                    .count = QStringLiteral("1"),
                                                    .source = path("in.log"),
                                                    .save1 = path("out1.txt"),
                                                    .save2 = path("out2.txt"),
                                                    .autoRun = true,
                                                    .deleteSource = deleteSource}),
                                    0);
    }
    // Both result files hold exactly lines [0, lines), each once, in the order written.
    void verifyDelivered(int lines);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestFaultRotation::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    setExeFolderForTesting(m_dir->path());
    resetSiteTableForTesting();
    setLeasesDisabledForTesting(false);
    setClockForTesting([] { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)); });
}

void TestFaultRotation::cleanup() {
    setLeasesDisabledForTesting(false);
    setClockForTesting({});
    setExeFolderForTesting(QString());
    m_dir.reset();
}

void TestFaultRotation::verifyDelivered(int lines) {
    const QByteArray one = readFile(path("out1.txt"));
    QCOMPARE(one, readFile(path("out2.txt")));
    const Tally t = tally(one, lines);
    QVERIFY2(t.lost == 0 && t.doubled == 0 && t.garbled == 0 && t.inOrder, qPrintable(t.text()));
}

void TestFaultRotation::rotatingLoggerLosesAndDoublesNothing_data() {
    QTest::addColumn<bool>("deleteSource");
    QTest::addColumn<QString>("rotatedFolder"); // empty: beside the source
    QTest::newRow("kept site") << false << QString();
    QTest::newRow("deleting site") << true << QString();
    QTest::newRow("kept site, rotated into another folder") << false << QStringLiteral("old");
    QTest::newRow("deleting site, rotated into another folder") << true << QStringLiteral("old");
}

// A logger that renames its file away every few hundred lines, writes on into it for a
// moment and then opens the name anew, while the site is converted over and over: every line
// reaches both result files once, in the order written; the renamed files are all still
// there, also on a site that deletes its sources, and none of them is held at the end.
void TestFaultRotation::rotatingLoggerLosesAndDoublesNothing() {
    QFETCH(bool, deleteSource);
    QFETCH(QString, rotatedFolder);
    constexpr int Lines = 2500;
    const InfoSet slot = siteOf(deleteSource);
    QString aside = path("in.log");
    if (!rotatedFolder.isEmpty()) {
        QVERIFY(QDir(m_dir->path()).mkpath(rotatedFolder));
        aside = path(rotatedFolder + "/in.log");
    }
    const QByteArray name = QFile::encodeName(path("in.log"));
    const QByteArray asideName = QFile::encodeName(aside);
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    QVERIFY(shared != MAP_FAILED);
    const auto unmap = qScopeGuard([shared] { ::munmap(shared, sizeof(std::atomic<int>)); });
    auto* delivered = new (shared) std::atomic<int>(-1);
    static_assert(std::atomic<int>::is_always_lock_free);
    std::fflush(nullptr);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close_range(3, ~0U, 0);
        ::_exit(rotateWhileWriting(name, asideName, Lines, 7, *delivered));
    }
    QVERIFY(writer > 0);

    pq::test::ResultFileHost host;
    int status = 0;
    int cycles = 0;
    bool ended = false;
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.elapsed() < 120000) {
        pq::test::convertAndLog(slot, host);
        delivered->store(lastLineIn(path("out1.txt")));
        ++cycles;
        ended = ::waitpid(writer, &status, WNOHANG) == writer;
        ::usleep(5000);
    }
    if (!ended) {
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        QFAIL("the logger did not finish");
    }
    QVERIFY(WIFEXITED(status));
    const int rotations = WEXITSTATUS(status);
    QVERIFY2(rotations >= 2 && rotations < 255, qPrintable(QString::number(rotations)));
    // The logger is done: what it left is converted, the old files are let go.
    Rotations::Name& followed = host.run.rotations().at(path("in.log"));
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 60000 &&
           (tally(readFile(path("out1.txt")), Lines).lost > 0 || !followed.old.empty() ||
            (deleteSource && QFile::exists(path("in.log"))))) {
        pq::test::convertAndLog(slot, host);
        ::usleep(5000);
    }
    verifyDelivered(Lines);
    QVERIFY(followed.old.empty());
    for (int k = 1; k <= rotations; ++k)
        QVERIFY2(QFile::exists(aside + '.' + QString::number(k)), "a renamed file is gone");
    QCOMPARE(QFile::exists(path("in.log")), !deleteSource);
    QCOMPARE(readFile(path("LogFile.Log")), QByteArray());
    qInfo("%d lines, %d rotations, %d cycles while the logger wrote", Lines, rotations, cycles);
}

void TestFaultRotation::fileRenamedAwayIsReadToItsEnd_data() {
    QTest::addColumn<bool>("deleteSource");
    QTest::addColumn<bool>("leases");
    QTest::addColumn<bool>("remove"); // removed while open instead of renamed
    QTest::newRow("renamed, kept site") << false << true << false;
    QTest::newRow("renamed, deleting site") << true << true << false;
    QTest::newRow("removed while open, kept site") << false << true << true;
    QTest::newRow("renamed, kept site, no leases") << false << false << false;
    QTest::newRow("renamed, deleting site, no leases") << true << false << false;
}

// The file is renamed away (or removed) while its logger holds it: its whole lines are
// converted while the logger writes on, its last line without a line break only once the
// logger has closed it (without a lease: once it stayed the same for the quiet time); then
// it is let go, and a renamed file is never deleted.
void TestFaultRotation::fileRenamedAwayIsReadToItsEnd() {
    QFETCH(bool, deleteSource);
    QFETCH(bool, leases);
    QFETCH(bool, remove);
    setLeasesDisabledForTesting(!leases);
    const InfoSet slot = siteOf(deleteSource);
    pq::test::ResultFileHost host;
    // Long enough that the cycles below never see the file quiet while its logger holds it.
    host.run.setQuietTime(3000);
    const auto cycle = [&] { pq::test::convertAndLog(slot, host); };
    const auto resultHolds = [&](int lines) {
        return tally(readFile(path("out1.txt")), lines).lost == 0;
    };
    ScriptedLogger logger(path("in.log"));
    QVERIFY(logger.write(linesOf(0, 5)));
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), resultHolds(5)), 30000);
    QVERIFY(logger.write(linesOf(5, 8)));
    QVERIFY(remove ? logger.remove() : logger.renameTo(path("in.log.1")));
    // Written on into the old file; the last line without its line break.
    QVERIFY(logger.write(linesOf(8, 10) + numbered(10)));
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), resultHolds(10)), 30000);
    for (int i = 0; i < 5; ++i)
        cycle();
    QVERIFY2(!resultHolds(11), "a last line was converted while its writer held it");
    Rotations::Name& followed = host.run.rotations().at(path("in.log"));
    QCOMPARE(int(followed.old.size()), 1);
    logger.close();
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), resultHolds(11) && followed.old.empty()), 30000);
    verifyDelivered(11);
    QCOMPARE(QFile::exists(path("in.log.1")), !remove);
    QCOMPARE(readFile(path("LogFile.Log")), QByteArray());
}

void TestFaultRotation::rotationWhileStoppedIsDrainedAfterTheRestart_data() {
    QTest::addColumn<bool>("deleteSource");
    QTest::addColumn<bool>("removeRotated"); // compressed or removed before the restart
    QTest::newRow("kept site") << false << false;
    QTest::newRow("deleting site") << true << false;
    QTest::newRow("kept site, rotated file removed") << false << true;
}

// The program, converting in a process of its own, is killed right after its source was
// renamed away; the logger writes on into the old file and then into a new one. After the
// restart the old file is found beside the name and drained from its recorded progress:
// nothing lost, nothing doubled, in order. A rotated file that is gone by then is named in the
// log once, with what of it was not converted.
void TestFaultRotation::rotationWhileStoppedIsDrainedAfterTheRestart() {
    QFETCH(bool, deleteSource);
    QFETCH(bool, removeRotated);
    const InfoSet slot = siteOf(deleteSource);
    ScriptedLogger logger(path("in.log"));
    QVERIFY(logger.write(linesOf(0, 10)));

    std::fflush(nullptr);
    const pid_t program = ::fork();
    if (program == 0) {
        pq::test::ResultFileHost host;
        for (;;) {
            pq::test::convertAndLog(slot, host);
            ::usleep(2000);
        }
    }
    QVERIFY(program > 0);
    const auto killProgram = qScopeGuard([program] {
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
    });
    // Delivered, and the progress recorded with the name the file was read under.
    QTRY_VERIFY_WITH_TIMEOUT(tally(readFile(path("out1.txt")), 10).lost == 0 &&
                                 readFile(path("SourceProgress.dat")).contains("name "),
                             30000);
    QVERIFY(logger.renameTo(path("in.log.1")));
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    QVERIFY(logger.write(linesOf(10, 20)));
    QVERIFY(logger.reopen());
    QVERIFY(logger.write(linesOf(20, 30)));
    logger.close();
    if (removeRotated)
        QVERIFY(QFile::remove(path("in.log.1")));

    pq::test::ResultFileHost host;
    const auto cycle = [&] { pq::test::convertAndLog(slot, host); };
    const auto all = [&] {
        const Tally t = tally(readFile(path("out1.txt")), 30);
        return t.lost == (removeRotated ? 10 : 0);
    };
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), all()), 30000);
    for (int i = 0; i < 5; ++i)
        cycle();
    const QByteArray one = readFile(path("out1.txt"));
    QCOMPARE(one, readFile(path("out2.txt")));
    const Tally t = tally(one, 30);
    QCOMPARE(t.doubled, 0);
    QCOMPARE(t.garbled, 0);
    QVERIFY(t.inOrder);
    const QByteArray log = readFile(path("LogFile.Log"));
    if (removeRotated) {
        QCOMPARE(t.lost, 10);
        QCOMPARE(log.count("is no longer beside it"), 1);
        QVERIFY(log.contains(QFile::encodeName(path("in.log"))));
    } else {
        QCOMPARE(t.lost, 0);
        QCOMPARE(log, QByteArray());
        QVERIFY(QFile::exists(path("in.log.1")));
    }
    QVERIFY(host.run.rotations().at(path("in.log")).old.empty());
}

void TestFaultRotation::fileSeenButNotConvertedIsFoundAfterARestart_data() {
    QTest::addColumn<bool>("deleteSource");
    // Why nothing of the new file was converted at the last look before the stop: it waited
    // while the old file gave lines, or it held only the start of a line.
    QTest::addColumn<bool>("waited");
    QTest::newRow("waiting behind the old file, kept site") << false << true;
    QTest::newRow("waiting behind the old file, deleting site") << true << true;
    QTest::newRow("only part of a line, kept site") << false << false;
    QTest::newRow("only part of a line, deleting site") << true << false;
}

// The file at the name was looked at, but nothing of it converted, when the program stopped;
// its logger then renamed it away and opened the name anew. After the restart it is found
// beside the name like a file with progress, and every file's lines come in order, once.
void TestFaultRotation::fileSeenButNotConvertedIsFoundAfterARestart() {
    QFETCH(bool, deleteSource);
    QFETCH(bool, waited);
    const InfoSet slot = siteOf(deleteSource);
    ScriptedLogger logger(path("in.log"));
    QVERIFY(logger.write(linesOf(0, 10)));
    const auto holds = [&](int lines) { return tally(readFile(path("out1.txt")), lines); };
    {
        auto host = std::make_unique<pq::test::ResultFileHost>();
        const auto cycle = [&] { pq::test::convertAndLog(slot, *host); };
        QTRY_VERIFY_WITH_TIMEOUT((cycle(), holds(10).lost == 0), 30000);
        QVERIFY(logger.renameTo(path("in.log.2")));
        QVERIFY(logger.write(linesOf(10, 15)));
        QVERIFY(logger.reopen());
        if (waited) {
            QVERIFY(logger.write(linesOf(15, 20)));
            // The old file's last lines come; the new one waits for the next cycle.
            cycle();
            QCOMPARE(holds(15).lost, 0);
            QCOMPARE(holds(20).lost, 5);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(
                (cycle(),
                 holds(15).lost == 0 && host->run.rotations().at(path("in.log")).old.empty()),
                30000);
            QVERIFY(logger.write(numbered(15).left(4)));
            cycle();
            QCOMPARE(holds(16).lost, 1);
        }
        // Stopped here, before its next look.
    }
    if (!waited)
        QVERIFY(logger.write(numbered(15).mid(4) + ",x\n" + linesOf(16, 20)));
    QVERIFY(logger.renameTo(path("in.log.1")));
    QVERIFY(logger.reopen());
    QVERIFY(logger.write(linesOf(20, 25)));
    logger.close();

    pq::test::ResultFileHost host;
    const auto cycle = [&] { pq::test::convertAndLog(slot, host); };
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), holds(25).lost == 0), 30000);
    for (int i = 0; i < 5; ++i)
        cycle();
    verifyDelivered(25);
    QCOMPARE(readFile(path("LogFile.Log")), QByteArray());
    QVERIFY(QFile::exists(path("in.log.1")));
    QVERIFY(QFile::exists(path("in.log.2")));
}

// The file at the name waits while an old file gives its last lines, and is renamed away
// before its turn: it is read as an old file after the one before it, and the file then at
// the name after it, all in order, once.
void TestFaultRotation::fileWaitingAtTheNameIsFollowedWhenRenamed() {
    const InfoSet slot = siteOf(false);
    ScriptedLogger logger(path("in.log"));
    QVERIFY(logger.write(linesOf(0, 10)));
    pq::test::ResultFileHost host;
    const auto cycle = [&] { pq::test::convertAndLog(slot, host); };
    const auto holds = [&](int lines) { return tally(readFile(path("out1.txt")), lines); };
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), holds(10).lost == 0), 30000);
    QVERIFY(logger.renameTo(path("in.log.2")));
    QVERIFY(logger.write(linesOf(10, 15)));
    QVERIFY(logger.reopen());
    QVERIFY(logger.write(linesOf(15, 20)));
    cycle();
    QCOMPARE(holds(20).lost, 5); // the new file waited
    QVERIFY(logger.renameTo(path("in.log.1")));
    QVERIFY(logger.reopen());
    QVERIFY(logger.write(linesOf(20, 25)));
    logger.close();
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), holds(25).lost == 0), 30000);
    for (int i = 0; i < 5; ++i)
        cycle();
    verifyDelivered(25);
    QCOMPARE(readFile(path("LogFile.Log")), QByteArray());
}

void TestFaultRotation::fileOfTheLastBlockIsFoundAfterARestartWithoutItsRecord_data() {
    QTest::addColumn<bool>("deleteSource");
    QTest::addColumn<QString>("rotatedName"); // where the logger renames its file
    QTest::addColumn<bool>("followed");
    QTest::newRow("kept site") << false << "in.log.1" << true;
    QTest::newRow("deleting site") << true << "in.log.1" << true;
    QTest::newRow("dated rotation") << false << "in.log-20240305" << true;
    QTest::newRow("renamed to no rotation of the name") << false << "other.log" << false;
}

// The program stopped after both result files took lines of the file at the name but before
// its progress was recorded; the logger then renamed the file away and wrote on. After the
// restart the file the result files' last notes name is found among the rotations of the
// name and read on after what the files hold: nothing doubled, nothing of it lost. A file of
// that identity under a name that is no rotation of the source's is left alone.
void TestFaultRotation::fileOfTheLastBlockIsFoundAfterARestartWithoutItsRecord() {
    QFETCH(bool, deleteSource);
    QFETCH(QString, rotatedName);
    QFETCH(bool, followed);
    const InfoSet slot = siteOf(deleteSource);
    ScriptedLogger logger(path("in.log"));
    QVERIFY(logger.write(linesOf(0, 10)));
    const auto holds = [&](int lines) { return tally(readFile(path("out1.txt")), lines); };
    {
        pq::test::ResultFileHost host;
        QTRY_VERIFY_WITH_TIMEOUT((pq::test::convertAndLog(slot, host), holds(10).lost == 0), 30000);
    }
    // The record of the stop's last conversion was never written.
    QVERIFY(QFile::remove(path("SourceProgress.dat")));
    QVERIFY(logger.renameTo(path(rotatedName)));
    QVERIFY(logger.write(linesOf(10, 15)));
    QVERIFY(logger.reopen());
    QVERIFY(logger.write(linesOf(15, 20)));
    logger.close();

    pq::test::ResultFileHost host;
    const auto cycle = [&] { pq::test::convertAndLog(slot, host); };
    if (followed) {
        QTRY_VERIFY_WITH_TIMEOUT((cycle(), holds(20).lost == 0), 30000);
        for (int i = 0; i < 5; ++i)
            cycle();
        verifyDelivered(20);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT((cycle(), holds(20).lost == 5), 30000);
        for (int i = 0; i < 5; ++i)
            cycle();
        const Tally t = tally(readFile(path("out1.txt")), 20);
        QVERIFY2(t.lost == 5 && t.doubled == 0 && t.garbled == 0, qPrintable(t.text()));
    }
    QCOMPARE(readFile(path("LogFile.Log")), QByteArray());
    QVERIFY(QFile::exists(path(rotatedName)));
}

// A rotation that copies the file and cuts it to nothing: the file is converted from its first
// byte, and the log says so once.
void TestFaultRotation::copiedAndCutFileIsConvertedFromItsStart() {
    const InfoSet slot = siteOf(false);
    pq::test::ResultFileHost host;
    const auto cycle = [&] { pq::test::convertAndLog(slot, host); };
    const auto resultHolds = [&](int lines) {
        return tally(readFile(path("out1.txt")), lines).lost == 0;
    };
    ScriptedLogger logger(path("in.log"));
    QVERIFY(logger.write(linesOf(0, 10)));
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), resultHolds(10)), 30000);
    const qint64 converted = QFileInfo(path("in.log")).size();
    QVERIFY(logger.copyTruncate(path("in.log.1")));
    QVERIFY(logger.write(linesOf(10, 12)));
    const qint64 cut = QFileInfo(path("in.log")).size();
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), resultHolds(12)), 30000);
    QVERIFY(logger.write(linesOf(12, 20)));
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), resultHolds(20)), 30000);
    for (int i = 0; i < 5; ++i)
        cycle();
    verifyDelivered(20);
    const QByteArray log = readFile(path("LogFile.Log"));
    QCOMPARE(log.count('\n'), 1);
    QVERIFY2(log.contains(QStringLiteral("Source file \"%1\" was shortened from %2 to %3 bytes; "
                                         "converting from its first byte.")
                              .arg(path("in.log"))
                              .arg(converted)
                              .arg(cut)
                              .toUtf8()),
             log.constData());
}

// A logger that rotates again and again while it still holds every old file open: at most
// a few old files are followed; past that the oldest is let go, and the log says which and
// how many of its bytes were not converted.
void TestFaultRotation::atMostAFewOldFilesAreHeld() {
    const InfoSet slot = siteOf(false);
    pq::test::ResultFileHost host;
    const auto cycle = [&] { pq::test::convertAndLog(slot, host); };
    Rotations::Name& followed = host.run.rotations().at(path("in.log"));
    ScriptedLogger logger(path("in.log"));
    constexpr int Rotated = Rotations::MaxOldFiles + 2;
    QList<qint64> sizes;
    for (int k = 1; k <= Rotated; ++k) {
        // A whole line and the start of one that never ends while the logger holds the file.
        const QByteArray partial = numbered(1000 + k);
        QVERIFY(logger.write(lineOf(k) + partial));
        QTRY_VERIFY_WITH_TIMEOUT((cycle(), readFile(path("out1.txt")).contains(resultOf(k))),
                                 30000);
        sizes.append(QFileInfo(path("in.log")).size());
        QVERIFY(logger.renameTo(path("in.log.%1").arg(k)));
        QVERIFY(logger.reopen(/*holdOld*/ true));
        cycle();
        QVERIFY(int(followed.old.size()) <= Rotations::MaxOldFiles);
    }
    QCOMPARE(int(followed.old.size()), Rotations::MaxOldFiles);
    const QByteArray log = readFile(path("LogFile.Log"));
    QCOMPARE(log.count('\n'), Rotated - Rotations::MaxOldFiles);
    for (int k = 1; k <= Rotated - Rotations::MaxOldFiles; ++k) {
        const qint64 partial = numbered(1000 + k).size();
        QVERIFY2(log.contains(QStringLiteral("the oldest, now \"%1\", is let go with %2 of its %3 "
                                             "bytes not converted.")
                                  .arg(path("in.log.%1").arg(k))
                                  .arg(partial)
                                  .arg(sizes[k - 1])
                                  .toUtf8()),
                 log.constData());
    }
    logger.close();
    // The logger gone, the files still followed are read to their end, partial lines and all.
    QTRY_VERIFY_WITH_TIMEOUT((cycle(), followed.old.empty()), 30000);
    const QByteArray one = readFile(path("out1.txt"));
    for (int k = Rotated - Rotations::MaxOldFiles + 1; k <= Rotated; ++k)
        QCOMPARE(one.count(numbered(1000 + k) + "\r\n"), 1);
    for (int k = 1; k <= Rotated - Rotations::MaxOldFiles; ++k)
        QCOMPARE(one.count(numbered(1000 + k)), 0);
}

QTEST_GUILESS_MAIN(TestFaultRotation)
#include "tst_faults_rotation.moc"
