/*
 * Drives the error log through its public calls and compares the bytes that reach the log file,
 * standard error, the LogMessage global and the listener. Each test gets its own folder as the
 * program's folder and a fixed clock, so whole lines can be compared, stamp included. Faults are
 * made for real, with a folder in the file's place, a lock held by another writer, a read-only
 * file or a path too long, and standard error is redirected to see where the line went instead.
 * The size limit is lowered to make the log turn after a few lines.
 */
#include "log/errorlog.h"

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/paths.h"

#include "support/childprocess.h"
#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace pq;
using namespace pq::test;

namespace {

// Month, day, minute and second have one digit each, so a stamp that lacks its leading zeros would
// show.
const QDateTime FixedTime(QDate(2024, 3, 5), QTime(14, 7, 9));

// Sends standard error into a file while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const QString& path) : m_path(path) {
        // Text still buffered belongs to the old target, so it is flushed out before descriptor 2
        // is pointed elsewhere.
        std::fflush(stderr);
        // A second descriptor for the old target; without it there would be no way back once dup2
        // has replaced descriptor 2.
        m_saved = ::dup(2);
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    QByteArray text() {
        // Ends the capture first, which also flushes what is still buffered into the file.
        // Anything written to standard error after this call is no longer caught.
        restore();
        return readFile(m_path);
    }

private:
    void restore() {
        // Makes a second call harmless: text() restores, and the destructor then comes here again
        // with -1.
        if (m_saved < 0)
            return;
        // Has to come before dup2, or buffered text would go to the old target and be missing from
        // the file.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    QString m_path;
    int m_saved = -1;
};

} // namespace

class TestLog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void formatLogLine_data();
    void formatLogLine();
    void lineBytesWithFixedClock();
    void linesAppendAcrossCallsAndRuns();
    void textInTheAnsiCodePage_data();
    void textInTheAnsiCodePage();
    void endOfFileMark_data();
    void endOfFileMark();
    void pathIgnoresCurrentFolder();
    void unwritableLog_data();
    void unwritableLog();
    void logTurnsAtItsLimit_data();
    void logTurnsAtItsLimit();
    void turnReplacesTheOlderLog();
    void logHeldByAnotherWriterIsNotTurned();
    void listenerHearsEachLineAsWritten_data();
    void listenerHearsEachLineAsWritten();

private:
    // Put together here rather than asked of logFilePath(), so that the function can be checked
    // against it.
    QString logPath() const { return m_dir->filePath("LogFile.Log"); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLog::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    setExeFolderForTesting(m_dir->path());
    setClockForTesting([] { return FixedTime; });
    // A global that outlives a test; cleared so that no test finds the line of the one before.
    LogMessage.clear();
}

void TestLog::cleanup() {
    // Runs after each test function and data row, also after a failed one, so a limit, clock or
    // folder set in one does not reach the next.
    setLogSizeLimitForTesting(0);
    setClockForTesting({});
    setExeFolderForTesting(QString());
    m_dir.reset();
}

void TestLog::formatLogLine_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("line");
    QTest::newRow("example") << "File access denied" << FixedTime
                             << "File access denied - 2024-03-05 14:07:09";
    QTest::newRow("midnight") << "x" << QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0))
                              << "x - 2025-01-01 00:00:00";
    QTest::newRow("last second of a year")
        << "x" << QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59)) << "x - 1999-12-31 23:59:59";
    // The year is filled up to four digits: 987 becomes 0987.
    QTest::newRow("three-digit year")
        << "x" << QDateTime(QDate(987, 6, 7), QTime(8, 9, 1)) << "x - 0987-06-07 08:09:01";
    // The message holds a %1 of its own. Were it put in by one arg() and the time by a later one,
    // the time would land inside the message.
    QTest::newRow("message kept as it is")
        << "I/O error 32\r\nsecond %1 line" << FixedTime
        << "I/O error 32\r\nsecond %1 line - 2024-03-05 14:07:09";
    QTest::newRow("empty message") << "" << FixedTime << " - 2024-03-05 14:07:09";
}

void TestLog::formatLogLine() {
    QFETCH(QString, message);
    QFETCH(QDateTime, when);
    QFETCH(QString, line);
    QCOMPARE(pq::formatLogLine(message, when), line);
}

void TestLog::lineBytesWithFixedClock() {
    logError(QStringLiteral("File access denied"));
    QCOMPARE(LogMessage, QStringLiteral("File access denied - 2024-03-05 14:07:09"));
    QCOMPARE(readFile(logPath()), QByteArray("File access denied - 2024-03-05 14:07:09\r\n"));
    // The stamp is 19 characters and ends the line.
    QCOMPARE(LogMessage.size() - LogMessage.lastIndexOf(QStringLiteral(" - ")) - 3, 19);
}

void TestLog::linesAppendAcrossCallsAndRuns() {
    QVERIFY(writeFile(logPath(), "from an earlier run - 2024-03-04 09:00:00\r\n"));
    logError(QStringLiteral("Disk full"));
    // The clock moves between the two calls, so the stamps show that the time is read for each
    // line anew.
    setClockForTesting([] { return FixedTime.addSecs(1); });
    logError(QStringLiteral("I/O error 32"));
    QCOMPARE(readFile(logPath()), QByteArray("from an earlier run - 2024-03-04 09:00:00\r\n"
                                             "Disk full - 2024-03-05 14:07:09\r\n"
                                             "I/O error 32 - 2024-03-05 14:07:10\r\n"));
    QCOMPARE(LogMessage, QStringLiteral("I/O error 32 - 2024-03-05 14:07:10"));
}

void TestLog::textInTheAnsiCodePage_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("bytes");
    // Four syllables of two bytes each and a space, nine bytes in all.
    QTest::newRow("korean") << QStringLiteral("파일 없음")
                            << QByteArray("\xC6\xC4\xC0\xCF\x20\xBE\xF8\xC0\xBD");
    // Each character that the code page lacks becomes one question mark; the rest of the message
    // is kept.
    QTest::newRow("outside the code page")
        << QStringLiteral("caf\u00e9 \u0151") << QByteArray("caf? ?");
    QTest::newRow("line break inside the message")
        << QStringLiteral("a\r\nb") << QByteArray("a\r\nb");
}

void TestLog::textInTheAnsiCodePage() {
    QFETCH(QString, message);
    QFETCH(QByteArray, bytes);
    logError(message);
    QCOMPARE(readFile(logPath()), bytes + " - 2024-03-05 14:07:09\r\n");
}

void TestLog::endOfFileMark_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("kept");
    const QByteArray line("old - 2024-03-04 09:00:00\r\n");
    const QByteArray filler(200, '.');
    // The literal is split after \x1a because the "e" of "editor" would be read as a further hex
    // digit. The mark and all that follows it go, and the next line starts right after the old
    // one.
    QTest::newRow("mark among the last 128 bytes is cut") << (line + "\x1a"
                                                                     "editor junk")
                                                          << line;
    // The mark is byte 27 of 230, while the last 128 bytes begin at 102, so it lies outside the
    // window and nothing is cut.
    QTest::newRow("mark further back stays")
        << (line + "\x1a" + filler + "\r\n") << (line + "\x1a" + filler + "\r\n");
    // 206 bytes, so the window begins at 78. The mark at 0 is outside it; of those at 203 and 205
    // the earlier one decides, and the cut leaves "ab" at the end.
    QTest::newRow("first mark in the window") << (QByteArray("\x1a") + filler +
                                                  "ab\x1a"
                                                  "c\x1a")
                                              << (QByteArray("\x1a") + filler + "ab");
    // A message that carried a byte 26 is a line like any other: the next one follows it.
    const QByteArray carried("path \"a\x1a"
                             "b\" - 2024-03-04 09:00:00\r\n");
    QTest::newRow("mark inside a logged line stays") << carried << carried;
    // Both marks are within the last 128 bytes here. The one inside the logged line stays and only
    // the one after its line break is cut.
    QTest::newRow("mark after the last line is cut") << (carried + "\x1a") << carried;
}

void TestLog::endOfFileMark() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, kept);
    QVERIFY(writeFile(logPath(), before));
    logError(QStringLiteral("next"));
    QCOMPARE(readFile(logPath()), kept + "next - 2024-03-05 14:07:09\r\n");
}

void TestLog::pathIgnoresCurrentFolder() {
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    logError(QStringLiteral("moved"));
    // Put back before the checks, so that a failed check does not leave the process in a folder
    // about to be deleted.
    QVERIFY(QDir::setCurrent(previous));

    QCOMPARE(logFilePath(), logPath());
    QCOMPARE(readFile(logPath()), QByteArray("moved - 2024-03-05 14:07:09\r\n"));
    // Nothing may have been written to the folder that was current during the call.
    QVERIFY(QDir(elsewhere.path()).isEmpty());
}

void TestLog::unwritableLog_data() {
    QTest::addColumn<QString>("fault");
    // What IoError::code() must give when the log cannot be written.
    QTest::addColumn<int>("code");
    QTest::newRow("folder named LogFile.Log") << "folder" << 5;
    QTest::newRow("held by another writer") << "locked" << 32;
    QTest::newRow("read-only log file") << "read-only" << 5;
    QTest::newRow("path over 259 characters") << "overlong" << 3;
}

void TestLog::unwritableLog() {
    QFETCH(QString, fault);
    QFETCH(int, code);
    const QByteArray earlier("earlier - 2024-03-04 09:00:00\r\n");
    // Declared outside the branches so that the lock and the read-only state last to the end of
    // the test, through both the direct call and the hook.
    std::unique_ptr<LockHolder> holder;
    std::unique_ptr<ReadOnlyFile> readOnly;
    if (fault == "folder") {
        QVERIFY(QDir(m_dir->path()).mkdir("LogFile.Log"));
    } else if (fault == "locked") {
        QVERIFY(writeFile(logPath(), earlier));
        holder = std::make_unique<LockHolder>(logPath(), LOCK_EX);
        QVERIFY(holder->ok());
    } else if (fault == "read-only") {
        QVERIFY(writeFile(logPath(), earlier));
        readOnly = std::make_unique<ReadOnlyFile>(logPath());
        // Where the file cannot be made read-only there is no fault to test, so the row is skipped
        // rather than failed.
        if (!readOnly->ok())
            QSKIP(ReadOnlyFile::skipReason());
    } else if (fault == "overlong") {
        // The last folder name alone has 260 characters. The log is then looked for under that
        // path, which is why logPath() is not checked for this row afterwards.
        setExeFolderForTesting(m_dir->path() + QLatin1Char('/') + QString(260, 'd'));
    }

    // The file routine itself reports the failure with its code...
    LogMessage = QStringLiteral("direct");
    // SaveLog takes no argument, so a line was put into LogMessage beforehand. Unlike logError it
    // lets the exception out to its caller.
    try {
        SaveLog();
        QFAIL("no error");
    } catch (const IoError& e) {
        QCOMPARE(e.code(), code);
    }

    // ...and the hook swallows it: the line goes to standard error and the call returns.
    const QString capturePath = m_dir->filePath("stderr.txt");
    QByteArray captured;
    {
        StderrCapture capture(capturePath);
        logError(QStringLiteral("파일 없음"));
        captured = capture.text();
    }
    QCOMPARE(LogMessage, QStringLiteral("파일 없음 - 2024-03-05 14:07:09"));
    // On standard error the line is UTF-8 and ends in a bare line feed, while in the log file it
    // is in the code page with CR LF.
    QCOMPARE(captured, QStringLiteral("파일 없음 - 2024-03-05 14:07:09\n").toUtf8());
    // A line that could not be written must leave the earlier content as it was, byte for byte.
    if (fault == "locked" || fault == "read-only")
        QCOMPARE(readFile(logPath()), earlier);
    if (fault == "folder")
        QVERIFY(QFileInfo(logPath()).isDir());
}

void TestLog::logTurnsAtItsLimit_data() {
    QTest::addColumn<qint64>("limit");
    // Every line is "line NNN - 2024-03-05 14:07:09" CR LF: 33 bytes.
    QTest::newRow("below one line") << qint64(10);
    QTest::newRow("exactly one line") << qint64(33);
    QTest::newRow("a few lines, between two line ends") << qint64(150);
    QTest::newRow("a few lines, at a line end") << qint64(165);
}

// Line after line: the log turns once it has reached the limit, never inside a line. The
// older log and the log together always hold the newest lines whole and in order, the
// older one starting where the one before it was turned; the format of every line stays.
void TestLog::logTurnsAtItsLimit() {
    QFETCH(qint64, limit);
    setLogSizeLimitForTesting(limit);
    const QString older = m_dir->filePath("LogFile.Log.1");
    QCOMPARE(olderLogFilePath(), older);
    QByteArray all;
    qsizetype olderStart = 0; // where, in all lines written, the older log begins
    int turns = 0;
    for (int i = 0; i < 40; ++i) {
        // Taken before the call, as the size found at that moment decides whether the log turns.
        // For a file that does not exist yet it is 0, so the first line never counts as a turn.
        const qint64 before = QFileInfo(logPath()).size();
        const QByteArray line = QStringLiteral("line %1 - 2024-03-05 14:07:09\r\n")
                                    .arg(i, 3, 10, QLatin1Char('0'))
                                    .toLatin1();
        logError(QStringLiteral("line %1").arg(i, 3, 10, QLatin1Char('0')));
        const QByteArray log = readFile(logPath());
        if (before >= limit) {
            ++turns;
            // `all` does not hold the new line yet, and its last `before` bytes are the log just
            // turned. At the first turn both sizes are equal and the start is 0; at the second it
            // is the length of the first log, which has been replaced by then.
            olderStart = all.size() - before;
            QCOMPARE(log, line); // a new log begins with this line
        }
        all += line;
        // A line is added whole while the log is below the limit, so the log may pass the limit,
        // but by less than one line.
        QVERIFY(QFileInfo(logPath()).size() < limit + line.size());
        if (turns == 0) {
            QVERIFY(!QFileInfo::exists(older));
            QCOMPARE(log, all);
            continue;
        }
        const QByteArray kept = readFile(older);
        QVERIFY(kept.size() >= limit);
        // Older log and log joined must equal the end of everything written, so no line is lost,
        // doubled or split at the turn.
        QCOMPARE(kept + log, all.mid(olderStart));
    }
    QVERIFY(turns >= 2); // an older log was replaced too
}

void TestLog::turnReplacesTheOlderLog() {
    // The full log is two lines of 49 bytes, 98 in all and over the limit. After the turn the new
    // log has 28 bytes, so the second message is added to make 56 without another turn.
    setLogSizeLimitForTesting(64);
    const QByteArray full(
        QByteArray("a line that fills the log - 2024-03-04 09:00:00\r\n").repeated(2));
    QVERIFY(writeFile(logPath(), full));
    QVERIFY(writeFile(olderLogFilePath(), "ancient - 2024-01-01 00:00:00\r\n"));
    logError(QStringLiteral("next"));
    QCOMPARE(readFile(olderLogFilePath()), full);
    QCOMPARE(readFile(logPath()), QByteArray("next - 2024-03-05 14:07:09\r\n"));
    // Below the limit, the new log grows as before.
    logError(QStringLiteral("then"));
    QCOMPARE(readFile(logPath()),
             QByteArray("next - 2024-03-05 14:07:09\r\nthen - 2024-03-05 14:07:09\r\n"));
    QCOMPARE(readFile(olderLogFilePath()), full);
}

// The turn takes the lock every writer of the log takes: a log that another process is
// writing stays where it is (the line then goes to standard error, as for any busy log).
void TestLog::logHeldByAnotherWriterIsNotTurned() {
    // The log has 34 bytes, so a turn is due and only the held lock can be what prevents it.
    setLogSizeLimitForTesting(16);
    const QByteArray full("a full log - 2024-03-04 09:00:00\r\n");
    QVERIFY(writeFile(logPath(), full));
    LockHolder holder(logPath(), LOCK_EX);
    QVERIFY(holder.ok());
    {
        StderrCapture capture(m_dir->filePath("stderr.txt"));
        logError(QStringLiteral("busy"));
        QCOMPARE(capture.text(), QByteArray("busy - 2024-03-05 14:07:09\n"));
    }
    QCOMPARE(readFile(logPath()), full);
    QVERIFY(!QFileInfo::exists(olderLogFilePath()));
}

void TestLog::listenerHearsEachLineAsWritten_data() {
    QTest::addColumn<bool>("writable");
    QTest::newRow("into the log file") << true;
    QTest::newRow("to standard error, log file unwritable") << false;
}

// The listener gets every line exactly as it went out, after it went out; one that throws
// stops neither the log nor the caller.
void TestLog::listenerHearsEachLineAsWritten() {
    QFETCH(bool, writable);
    if (!writable)
        QVERIFY(QDir(m_dir->path()).mkdir("LogFile.Log"));
    QStringList heard;
    QByteArray onDiskWhenHeard;
    // Reads the file from inside the call to see what is on disk by then. Each call overwrites the
    // last reading, so the second line's is the one checked below.
    setLogListener([&](const QString& line) {
        heard << line;
        onDiskWhenHeard = readFile(logPath());
        // Thrown at both lines: the second still being heard shows that a listener which threw is
        // called again.
        throw Error(QStringLiteral("listener trouble"));
    });
    QByteArray captured;
    {
        StderrCapture capture(m_dir->filePath("stderr.txt"));
        logError(QStringLiteral("Disk full"));
        // 61 seconds on, so the minute changes as well: 14:07:09 becomes 14:08:10.
        setClockForTesting([] { return FixedTime.addSecs(61); });
        logError(QStringLiteral("두 줄\r\n메시지"));
        captured = capture.text();
    }
    // The listener holds references to locals of this function, so it has to be removed before
    // they go; the next line also shows that it is no longer called.
    setLogListener({});
    logError(QStringLiteral("not heard"));

    const QStringList expected = {QStringLiteral("Disk full - 2024-03-05 14:07:09"),
                                  QStringLiteral("두 줄\r\n메시지 - 2024-03-05 14:08:10")};
    QCOMPARE(heard, expected);
    QCOMPARE(LogMessage, QStringLiteral("not heard - 2024-03-05 14:08:10"));
    if (writable) {
        QVERIFY(QFileInfo::exists(m_dir->filePath("stderr.txt")));
        // Standard error stays empty, so the listener's exception is not reported there either.
        QCOMPARE(captured, QByteArray());
        // Heard once on disk: the second line was in the file when the listener ran.
        QVERIFY(onDiskWhenHeard.endsWith("\xB8\xDE\xBD\xC3\xC1\xF6 - 2024-03-05 14:08:10\r\n"));
    } else {
        // The CR LF inside the second message goes out unchanged; only the end of each line is a
        // bare line feed.
        QCOMPARE(QString::fromUtf8(captured), expected.join('\n') + '\n');
    }
}

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
