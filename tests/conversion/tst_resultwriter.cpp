/*
 * Checks how a block of result lines gets into its file and what is left there when that goes
 * wrong. writeResultFile takes finished bytes and reports trouble by throwing IoError;
 * saveResultLines takes lines, turns them into code page bytes with a CR LF after each, and
 * answers with a bool and a failure text. A block can carry a note of the source bytes it came
 * from, which lastBlockNote reads back to tell how far the file holds the source. The later tests
 * read or set that note directly as an extended attribute, and skip where the file system has
 * none.
 */
#include "conversion/resultwriter.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/paths.h"

#include "support/childprocess.h"
#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/xattr.h>

using namespace pq;
using pq::test::readFile;
using pq::test::writeFile;

namespace {

// The code writeResultFile fails with, or 0.
int writeCode(const QString& path, QByteArrayView block, bool append = true) {
    // Other exceptions pass through and end the test as a failure, so a number from here is either
    // 0 or the code of an IoError.
    try {
        writeResultFile(path, block, append);
        return 0;
    } catch (const IoError& e) {
        return e.code();
    }
}

// Two lines of 14 bytes each, 28 in all; the rows about a killed writer rely on that length. It is
// also what saveResultLines must make of the two lines the tests below give it.
const QByteArray Block("t1,10:00,1.5\r\nt2,10:01,2.5\r\n");

} // namespace

// Each test writes in a temporary folder of its own, so their order does not matter. The test that
// also sets the program folder and the clock puts both back when it ends.
class TestResultWriter : public QObject {
    Q_OBJECT

private slots:
    void createsAMissingFile();
    void appendsAfterTheLastByte_data();
    void appendsAfterTheLastByte();
    void rewritesWhenNotAppending();
    void samePathTwiceGetsTheLinesTwice();
    void emptyPathIsNoFile();
    void refusedFilesStayUnchanged_data();
    void refusedFilesStayUnchanged();
    void failedWriteLeavesThePreviousBytes_data();
    void failedWriteLeavesThePreviousBytes();
    void savesResultLinesInTheCodePage();
    void fileWithoutNotesIsNamedOnce();
    void notesLeftByAKilledWriterTellWhatTheFileHolds_data();
    void notesLeftByAKilledWriterTellWhatTheFileHolds();
    void theTwoFilesNotesDifferAndTellTheSame();
};

void TestResultWriter::createsAMissingFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath("out.csv");
    QCOMPARE(writeCode(path, Block), 0);
    QCOMPARE(readFile(path), Block);

    const QString empty = dir.filePath("empty.csv");
    // An empty block still creates the file, with no bytes in it.
    QCOMPARE(writeCode(empty, QByteArrayView()), 0);
    QVERIFY(QFile::exists(empty));
    QCOMPARE(readFile(empty), QByteArray());
}

void TestResultWriter::appendsAfterTheLastByte_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    const QByteArray filler(200, 'x');
    // No break is put in between: the old last line and the first new one become
    // "old,1t1,10:00,1.5".
    QTest::newRow("last line without break") << QByteArray("old,1") << "old,1" + Block;
    QTest::newRow("after a break") << QByteArray("old\r\n") << "old\r\n" + Block;
    // Everything from the mark on is dropped, the mark and "rest" alike, and the block begins
    // where the mark stood.
    QTest::newRow("end mark near the end") << filler + "\x1A"
                                                       "rest"
                                           << filler + Block;
    // With two marks the cut is made at the first, so the b between them goes too. The literal is
    // split because b would otherwise belong to the hex escape.
    QTest::newRow("first mark among the last 128 bytes") << filler + "a\x1A"
                                                                     "b\x1A"
                                                         << filler + "a" + Block;
    QTest::newRow("end mark further back stays") << "\x1A" + filler << "\x1A" + filler + Block;
    // The mark is followed by 128 bytes, which makes it the 129th from the end, one too far back
    // to be looked at. In the next row 127 bytes follow, and it is the first byte looked at.
    QTest::newRow("mark 129 bytes from the end stays")
        << "a\x1A" + QByteArray(128, 'y') << "a\x1A" + QByteArray(128, 'y') + Block;
    QTest::newRow("mark 128 bytes from the end is cut")
        << "a\x1A" + QByteArray(127, 'y') << "a" + Block;
    // The mark is the whole file, so nothing is left before the block.
    QTest::newRow("short file with a mark") << QByteArray("\x1A") << Block;
    // A byte 26 that a line carried is text: only one after the last line break is a mark.
    QTest::newRow("mark inside the last line stays") << filler + "a\x1A"
                                                                 "b\r\n"
                                                     << filler +
                                                            "a\x1A"
                                                            "b\r\n" +
                                                            Block;
    QTest::newRow("mark after the last line break is cut")
        << filler + "a\r\n\x1A" << filler + "a\r\n" + Block;
    // The first mark has a line break after it and stays as text; the second has none and is cut
    // together with the w. What remains is "x\x1Ay\r\nz", and the block follows the z directly.
    QTest::newRow("mark in a line and after the break") << QByteArray("x\x1A"
                                                                      "y\r\nz\x1A"
                                                                      "w")
                                                        << QByteArray("x\x1A"
                                                                      "y\r\nz") +
                                                               Block;
    QTest::newRow("mark after a lone CR") << QByteArray("a\r\x1A") << QByteArray("a\r") + Block;
    // The line break is the 133rd byte from the end, outside the last 128, while the mark is the
    // second. Finding no break among the bytes looked at must not keep the mark from being cut.
    QTest::newRow("break further back than 128 bytes") << "a\n" + QByteArray(130, 'y') +
                                                              "\x1A"
                                                              "z"
                                                       << "a\n" + QByteArray(130, 'y') + Block;
}

void TestResultWriter::appendsAfterTheLastByte() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const QString path = dir.filePath("out.csv");
    QVERIFY(writeFile(path, before));
    QCOMPARE(writeCode(path, Block), 0);
    QCOMPARE(readFile(path), after);
}

void TestResultWriter::rewritesWhenNotAppending() {
    QTemporaryDir dir;
    const QString path = dir.filePath("out.csv");
    QVERIFY(writeFile(path, "old\r\nlines\r\n"));
    // With append false the old lines go, and the file holds the block alone.
    QCOMPARE(writeCode(path, Block, false), 0);
    QCOMPARE(readFile(path), Block);
}

void TestResultWriter::samePathTwiceGetsTheLinesTwice() {
    QTemporaryDir dir;
    const QString path = dir.filePath("out.csv");
    const LineStore lines = LineStore::fromLines({"t1,10:00,1.5", "t2,10:01,2.5"});
    QVERIFY(saveResultLines(path, lines, true));
    // The second save is not compared with what the file already holds, so the same lines come out
    // twice, 56 bytes in all.
    QVERIFY(saveResultLines(path, lines, true));
    QCOMPARE(readFile(path), Block + Block);
}

void TestResultWriter::emptyPathIsNoFile() {
    // The two functions answer an empty path differently: writeResultFile throws "file not found",
    // while saveResultLines returns false and gives no reason.
    QCOMPARE(writeCode(QString(), Block), int(code::FileNotFound));
    // Starting from a text that is not empty shows that the call clears the string, and does not
    // just leave it alone.
    QString failure = "untouched";
    QVERIFY(!saveResultLines(QString(), LineStore::fromLines({"a"}), true, &failure));
    QVERIFY(failure.isEmpty()); // a site without that result file: nothing to log
}

void TestResultWriter::refusedFilesStayUnchanged_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");

    // Code 32 has no wording of its own and appears as a number in the failure text, while 2 and 5
    // are put into words.
    QTest::newRow("locked by another process") << "locked" << 32 << "I/O error 32";
    QTest::newRow("missing folder") << "missing folder" << 2 << "File not found";
    QTest::newRow("folder in place of the file") << "folder" << 5 << "File access denied";
}

void TestResultWriter::refusedFilesStayUnchanged() {
    QFETCH(QString, kind);
    QFETCH(int, code);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QString path = dir.filePath("out.csv");
    // Kept outside the if so that the lock lasts through both write attempts and the final read.
    // Being declared after dir, it is released before the folder is removed.
    std::unique_ptr<test::LockHolder> writer;
    if (kind == "locked") {
        QVERIFY(writeFile(path, "old\r\n"));
        // LOCK_NB makes the attempt to lock return at once instead of waiting; ok() then tells
        // whether the lock was got.
        writer =
            std::make_unique<test::LockHolder>(path, LOCK_EX | LOCK_NB, test::LockHolder::Writing);
        QVERIFY(writer->ok());
    } else if (kind == "missing folder") {
        path = dir.filePath("nowhere/out.csv");
    } else {
        // A folder now has the name the result file should have.
        QVERIFY(QDir(dir.path()).mkdir("out.csv"));
    }

    // The same refusal is checked both ways, as a code from writeResultFile and as a text from
    // saveResultLines. Neither attempt may change anything, which the checks at the end look at
    // once for both.
    QCOMPARE(writeCode(path, Block), code);
    QString failure;
    QVERIFY(!saveResultLines(path, LineStore::fromLines({"a"}), true, &failure));
    QCOMPARE(failure, QStringLiteral("Cannot write file \"%1\". %2").arg(path, reason));

    if (kind == "locked")
        QCOMPARE(readFile(path), QByteArray("old\r\n"));
    else if (kind == "missing folder")
        QVERIFY(!QFileInfo::exists(path));
    else
        QVERIFY(QFileInfo(path).isDir());
}

void TestResultWriter::failedWriteLeavesThePreviousBytes_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::newRow("plain") << QByteArray("old,1\r\nold,2");
    // Appending to this file means dropping its last three bytes, so a write that fails has to
    // leave them or put them back as well.
    QTest::newRow("with an end mark") << QByteArray(50, 'x') + "\x1A"
                                                               "zz";
}

// A file size limit, carried only by a child process, stops the write part way.
void TestResultWriter::failedWriteLeavesThePreviousBytes() {
    QFETCH(QByteArray, before);
    QTemporaryDir dir;
    const QString path = dir.filePath("out.csv");
    QVERIFY(writeFile(path, before));
    // The block is 1002 bytes, and the limit given below leaves room for 5 past the old end: 17
    // bytes for the first row's 12, and 58 for the second row's 53. Some of the block can
    // therefore be written before the limit stops it.
    const QByteArray block = QByteArray(1000, 'r') + "\r\n";
    const int status = test::runInChild(
        [&] {
            const int rc = writeCode(path, block);
            // The exit status tells the cases apart: 0 for the expected "disk full", 1 if the
            // write went through, 2 for some other code.
            return rc == code::DiskFull ? 0 : rc == 0 ? 1 : 2;
        },
        before.size() + 5);
    QCOMPARE(status, 0); // the child saw the write fail with "Disk full"
    QCOMPARE(readFile(path), before);
}

void TestResultWriter::savesResultLinesInTheCodePage() {
    QTemporaryDir dir;
    const QString path = dir.filePath("out.csv");
    // The Korean letters take two bytes each in the code page. The Thai letter has no place in it
    // and is written as a question mark, which does not count as a failure.
    const LineStore lines =
        LineStore::fromLines({QString::fromUtf8("가,나"), QString::fromUtf8("\u0E01,x")});
    QString failure = "untouched";
    QVERIFY(saveResultLines(path, lines, true, &failure));
    QVERIFY(failure.isEmpty());
    QCOMPARE(readFile(path), QByteArray("\xB0\xA1,\xB3\xAA\r\n?,x\r\n"));
}

// Result files whose file system refuses the notes: the lines are written as anywhere else,
// and the log names each such file once, however many blocks it takes.
void TestResultWriter::fileWithoutNotesIsNamedOnce() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("no-attributes");
    QVERIFY(QDir().mkpath(folder));
    if (!test::mountFileSystemWithoutAttributes(folder))
        QSKIP("no file system without user attributes here (mounting ramfs needs root)");
    // A failed check returns from the test at once, so the clean-up sits in a destructor. The
    // object is declared after dir and is destroyed before it: the folder has to be unmounted
    // before the temporary folder around it can be removed.
    struct Unmount {
        QString folder;
        ~Unmount() {
            test::unmountFileSystem(folder);
            setExeFolderForTesting(QString());
            setClockForTesting({});
        }
    } unmount{folder};
    // The log, and the notes that the files themselves cannot keep, go under this folder. The
    // fixed clock makes the time in the log lines known.
    setExeFolderForTesting(dir.path());
    setClockForTesting([] { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)); });
    const QString r1 = folder + "/r1.txt";
    const QString r2 = folder + "/r2.txt";
    const LineStore lines = LineStore::fromLines({"t1,10:00,1.5", "t2,10:01,2.5"});
    // The blocks stand for source bytes 0 to 10, 10 to 20 and 20 to 30, so the last note must
    // start at 20 although the file cannot carry it.
    for (int block = 0; block < 3; ++block) {
        const BlockNote note{"1:2:3", block * 10, block * 10 + 10};
        QVERIFY(saveResultLines(r1, lines, true, nullptr, note));
        QVERIFY(saveResultLines(r2, lines, true, nullptr, note));
    }
    QCOMPARE(readFile(r1), Block + Block + Block);
    QCOMPARE(lastBlockNote(r2).start, qint64(20));
    const QString told = QStringLiteral("Result file \"%1\" is on a file system that keeps no "
                                        "notes on its files; its notes are kept in the data "
                                        "folder. - 2024-03-05 14:07:09\r\n");
    // The whole log is compared: after six saves it has one line for each file, in the order in
    // which they were first written.
    QCOMPARE(QString::fromLatin1(readFile(dir.filePath("LogFile.Log"))),
             told.arg(r1) + told.arg(r2));
}

void TestResultWriter::notesLeftByAKilledWriterTellWhatTheFileHolds_data() {
    QTest::addColumn<int>("written");     // bytes of the second block on disk at the kill
    QTest::addColumn<qint64>("heldUpTo"); // source bytes the file holds, by its note
    QTest::addColumn<int>("blocksAfter"); // whole blocks in the file after the next append
    QTest::addColumn<int>("copy");        // which of a site's two result files

    // The second block (source bytes 10 to 20) is 28 bytes long.
    for (const int copy : {0, 1}) {
        const QByteArray file = copy == 0 ? "first file, " : "second file, ";
        // With 0 or 11 of the 28 bytes on disk the second block is not whole. The source counts as
        // held up to 10, and the next append brings bytes 10 to 20 again, which makes two blocks.
        // With all 28 it is held up to 20, and the next append adds a third.
        QTest::newRow(file + "killed before the write") << 0 << qint64(10) << 2 << copy;
        QTest::newRow(file + "killed inside the write") << 11 << qint64(10) << 2 << copy;
        QTest::newRow(file + "killed after the write") << 28 << qint64(20) << 3 << copy;
    }
}

// A writer killed around its second block leaves the file and the block's note as they
// were at that moment. The note alone tells how far the file holds the source, and the next
// append cuts a torn block before it writes.
void TestResultWriter::notesLeftByAKilledWriterTellWhatTheFileHolds() {
    QFETCH(int, written);
    QFETCH(qint64, heldUpTo);
    QFETCH(int, blocksAfter);
    QFETCH(int, copy);
    QTemporaryDir dir;
    const QString path = dir.filePath("out.csv");
    const LineStore lines = LineStore::fromLines({"t1,10:00,1.5", "t2,10:01,2.5"});
    // The first block is saved the normal way, so that the file and its note start out as the
    // writer itself leaves them.
    QVERIFY(saveResultLines(path, lines, true, nullptr, {"1:2:3", 0, 10, copy}));
    QCOMPARE(lastBlockNote(path).end, qint64(10));
    // A size of 0 asks for the length of the attribute alone; a negative answer means that there
    // is none to read.
    if (::getxattr(QFile::encodeName(path).constData(), "user.pq.pending", nullptr, 0) < 0)
        QSKIP("the file system here keeps no user attributes");

    // The state a kill leaves: the second block's note (the second file's as it writes it),
    // and `written` of its bytes.
    const QByteArray note = (copy == 1 ? "0" : "") + QByteArray::number(Block.size()) + " " +
                            QByteArray::number(Block.size()) + " 1:2:3 10 20";
    // The text is "28 28 1:2:3 10 20", or "028 28 1:2:3 10 20" for the second file: two lengths,
    // the source and its byte range. The leading zero changes the text but not the number. It
    // replaces the note of the first block.
    QVERIFY(::setxattr(QFile::encodeName(path).constData(), "user.pq.pending", note.constData(),
                       size_t(note.size()), 0) == 0);
    // The note goes on before the bytes, so the file can be behind its note. For the row with 0
    // nothing is added here.
    QVERIFY(test::appendFile(path, Block.left(written)));
    const BlockNote held = lastBlockNote(path);
    QCOMPARE(held.source, QByteArray("1:2:3"));
    QCOMPARE(held.end, heldUpTo);

    // The next append goes on from where the note says the file ends, as a restarted writer would.
    // Blocks cover ten source bytes each, so the note must end at 20 or 30 afterwards.
    QVERIFY(saveResultLines(path, lines, true, nullptr, {"1:2:3", heldUpTo, heldUpTo + 10, copy}));
    QCOMPARE(readFile(path), Block.repeated(blocksAfter));
    QCOMPARE(lastBlockNote(path).end, heldUpTo + 10);
}

// The same block in a site's two result files: the notes on the files are not the same text
// (so that the file system keeps one for each file, never one shared), and both tell the
// same source bytes.
void TestResultWriter::theTwoFilesNotesDifferAndTellTheSame() {
    QTemporaryDir dir;
    const QString paths[2] = {dir.filePath("r1.csv"), dir.filePath("r2.csv")};
    const LineStore lines = LineStore::fromLines({"t1,10:00,1.5", "t2,10:01,2.5"});
    for (int block = 0; block < 2; ++block)
        for (int copy = 0; copy < 2; ++copy)
            QVERIFY(saveResultLines(paths[copy], lines, true, nullptr,
                                    {"1:2:3", block * 10, block * 10 + 10, copy}));
    // An attribute that is missing, empty or longer than the buffer gives an empty result, so the
    // check below skips the test instead of comparing two empty notes.
    const auto pending = [](const QString& path) {
        char text[256];
        const ssize_t n =
            ::getxattr(QFile::encodeName(path).constData(), "user.pq.pending", text, sizeof text);
        return n > 0 ? QByteArray(text, n) : QByteArray();
    };
    if (pending(paths[0]).isEmpty())
        QSKIP("the file system here keeps no user attributes");
    QVERIFY(pending(paths[0]) != pending(paths[1]));
    // The second block's note has taken the place of the first one's in both files, so each tells
    // 10 to 20 and not 0 to 20.
    for (const QString& path : paths) {
        QCOMPARE(readFile(path), Block + Block);
        const BlockNote held = lastBlockNote(path);
        QCOMPARE(held.source, QByteArray("1:2:3"));
        QCOMPARE(held.start, qint64(10));
        QCOMPARE(held.end, qint64(20));
    }
}

QTEST_GUILESS_MAIN(TestResultWriter)
#include "tst_resultwriter.moc"
