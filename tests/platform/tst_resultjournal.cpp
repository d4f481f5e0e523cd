#include "platform/paths.h"
#include "platform/resultjournal.h"
#include "platform/textfile.h"

#include "support/childprocess.h"
#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <sys/xattr.h>

using namespace pq;
using pq::test::readFile;
using pq::test::writeFile;

namespace {

FileKey keyOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return FileKey{quint64(st.st_dev), quint64(st.st_ino)};
}

bool appendBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::Append) && f.write(bytes) == bytes.size();
}

const BlockNote Note{"7:42:1700000000", 100, 250};
const BlockNote OtherNote{"7:43:1700000001", 0, 80};

} // namespace

class TestResultJournal : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void notesComeBackFromTheFile();
    void aRecordCutShortIsIgnored_data();
    void aRecordCutShortIsIgnored();
    void rewrittenSmallWithTheNotesOfNamedFiles();

    void refusedNotesGoToTheDataFolder();
    void killedAppendIsSettledFromTheJournal_data();
    void killedAppendIsSettledFromTheJournal();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    // A folder whose files take no user attributes; empty when it cannot be had here.
    QString folderWithoutAttributes();
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_mounted;
};

void TestResultJournal::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    setExeFolderForTesting(m_dir->path());
}

void TestResultJournal::cleanup() {
    if (!m_mounted.isEmpty())
        pq::test::unmountFileSystem(m_mounted);
    m_mounted.clear();
    setExeFolderForTesting(QString());
    m_dir.reset();
}

QString TestResultJournal::folderWithoutAttributes() {
    const QString folder = path("no-attributes");
    if (!QDir().mkpath(folder) || !pq::test::mountFileSystemWithoutAttributes(folder))
        return {};
    m_mounted = folder;
    return folder;
}

// What one journal wrote, a journal read afresh (the next run) knows: a pending block, the
// block made the last one, a pending block dropped, a source forgotten.
void TestResultJournal::notesComeBackFromTheFile() {
    const QString result = path("r.txt");
    QVERIFY(writeFile(result, "x"));
    const FileKey key = keyOf(result);
    const QByteArray native = QFile::encodeName(result);
    {
        ResultJournal journal;
        QCOMPARE(journal.blockPending(key, native, 10, 20, Note), 0);
    }
    {
        const ResultJournal journal;
        const JournalNotes* n = journal.notes(key);
        QVERIFY(n != nullptr);
        QCOMPARE(n->pendingStart, qint64(10));
        QCOMPARE(n->pendingLength, qint64(20));
        QCOMPARE(n->pendingBlock.source, Note.source);
        QCOMPARE(n->path, native);
        QVERIFY(n->last.isEmpty());
    }
    {
        ResultJournal journal;
        QCOMPARE(journal.blockDone(key), 0);
        QCOMPARE(journal.blockPending(key, native, 30, 5, OtherNote), 0);
        QCOMPARE(journal.blockDropped(key, false), 0);
    }
    {
        ResultJournal journal;
        const JournalNotes* n = journal.notes(key);
        QVERIFY(n != nullptr);
        QVERIFY(!n->pending());
        QCOMPARE(n->last.source, Note.source);
        QCOMPARE(n->last.start, Note.start);
        QCOMPARE(n->last.end, Note.end);
        QCOMPARE(journal.forget(key, OtherNote.source), 0); // names another source: kept
        QCOMPARE(journal.forget(key, Note.source), 0);
    }
    QVERIFY(ResultJournal().notes(key) == nullptr);
}

void TestResultJournal::aRecordCutShortIsIgnored_data() {
    QTest::addColumn<int>("cut"); // bytes of the last record that reached the file; -1: damaged
    QTest::newRow("nothing of it") << 0;
    QTest::newRow("its checksum only") << 8;
    QTest::newRow("all but its line break") << 1000;
    QTest::newRow("whole line, wrong checksum") << -1;
}

// A kill or a crash inside the journal's own write: the record that did not make it whole is
// as if never written, what came before stands, and the next record is read again.
void TestResultJournal::aRecordCutShortIsIgnored() {
    QFETCH(int, cut);
    const QString result = path("r.txt");
    QVERIFY(writeFile(result, "x"));
    const FileKey key = keyOf(result);
    const QByteArray native = QFile::encodeName(result);
    const QString journalPath = ResultJournal::resultJournalPath();
    {
        ResultJournal journal;
        QCOMPARE(journal.blockPending(key, native, 0, 1, Note), 0);
        QCOMPARE(journal.blockDone(key), 0);
    }
    const QByteArray before = readFile(journalPath);
    {
        ResultJournal journal;
        QCOMPARE(journal.blockPending(key, native, 1, 9, OtherNote), 0);
    }
    QByteArray all = readFile(journalPath);
    QByteArray record = all.mid(before.size());
    QVERIFY(record.endsWith('\n'));
    if (cut < 0)
        record[20] = record[20] == '9' ? '8' : '9';
    else
        record = record.left(std::min<qsizetype>(cut, record.size() - 1));
    QVERIFY(writeFile(journalPath, before + record));

    {
        ResultJournal journal;
        const JournalNotes* n = journal.notes(key);
        QVERIFY(n != nullptr);
        QVERIFY(!n->pending());
        QCOMPARE(n->last.source, Note.source);
        QCOMPARE(journal.blockPending(key, native, 1, 9, OtherNote), 0);
    }
    const ResultJournal journal;
    QVERIFY(journal.notes(key) != nullptr);
    QVERIFY(journal.notes(key)->pending());
    QCOMPARE(journal.notes(key)->pendingBlock.source, OtherNote.source);
}

// Many blocks later the journal holds about one line per file that still has notes: files
// gone or renamed are dropped, the notes of the others stay.
void TestResultJournal::rewrittenSmallWithTheNotesOfNamedFiles() {
    const QString kept = path("kept.txt");
    const QString gone = path("gone.txt");
    QVERIFY(writeFile(kept, "k"));
    QVERIFY(writeFile(gone, "g"));
    const FileKey keptKey = keyOf(kept);
    const FileKey goneKey = keyOf(gone);
    {
        ResultJournal journal;
        QCOMPARE(journal.blockPending(goneKey, QFile::encodeName(gone), 0, 1, OtherNote), 0);
        QCOMPARE(journal.blockDone(goneKey), 0);
    }
    QVERIFY(QFile::remove(gone));
    for (int i = 0; i < 200; ++i) {
        ResultJournal journal;
        const BlockNote block{Note.source, i * 10, i * 10 + 10};
        QCOMPARE(journal.blockPending(keptKey, QFile::encodeName(kept), i, 1, block), 0);
        QCOMPARE(journal.blockDone(keptKey), 0);
    }
    const QList<QByteArray> lines = readFile(ResultJournal::resultJournalPath()).split('\n');
    QVERIFY2(lines.size() < 200, qPrintable(QString::number(lines.size())));
    const ResultJournal journal;
    QVERIFY(journal.notes(goneKey) == nullptr);
    QVERIFY(journal.notes(keptKey) != nullptr);
    QCOMPARE(journal.notes(keptKey)->last.start, qint64(1990));
    QVERIFY(!QFile::exists(ResultJournal::resultJournalPath() + ".tmp"));
}

// On a file system that refuses user attributes the block is written as anywhere else, the
// answer says the notes were refused, and the note comes back from the data folder.
void TestResultJournal::refusedNotesGoToTheDataFolder() {
    const QString folder = folderWithoutAttributes();
    if (folder.isEmpty())
        QSKIP("no file system without user attributes here (mounting ramfs needs root)");
    const QString result = folder + "/r.txt";
    QCOMPARE(appendTextFile(result, "a,1\r\n", true, true, Note).refused, true);
    QCOMPARE(::getxattr(QFile::encodeName(result).constData(), "user.pq.last", nullptr, 0),
             ssize_t(-1));
    QCOMPARE(lastBlockNote(result).source, Note.source);
    QCOMPARE(lastBlockNote(result).end, Note.end);
    const AppendNotes second = appendTextFile(result, "b,2\r\n", true, true, OtherNote);
    QVERIFY(second.refused);
    QCOMPARE(second.journalCode, 0);
    QCOMPARE(readFile(result), QByteArray("a,1\r\nb,2\r\n"));
    QCOMPARE(lastBlockNote(result).source, OtherNote.source);
    forgetBlockNote(result, OtherNote.source);
    QVERIFY(lastBlockNote(result).isEmpty());

    // A file that takes notes keeps them on itself, and the data folder has nothing of it.
    const QString noted = path("noted.txt");
    QVERIFY(!appendTextFile(noted, "c,3\r\n", true, true, Note).refused);
    QCOMPARE(lastBlockNote(noted).source, Note.source);
    QVERIFY(ResultJournal().notes(keyOf(noted)) == nullptr);
}

void TestResultJournal::killedAppendIsSettledFromTheJournal_data() {
    QTest::addColumn<int>("reached");  // bytes of the pending block that reached the file
    QTest::addColumn<bool>("renamed"); // the file got another name since
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QByteArray>("last");
    const QByteArray head("old\r\n");
    QTest::newRow("none of it") << 0 << false << head + "next\r\n" << Note.source;
    QTest::newRow("part of it: cut") << 6 << false << head + "next\r\n" << Note.source;
    QTest::newRow("all of it: received") << 11 << false << head + "block,1\r\nnext\r\n"
                                         << OtherNote.source;
    QTest::newRow("part of it, file renamed since: kept")
        << 6 << true << head + "block," + "next\r\n"
        << Note.source;
}

// What a kill inside an append leaves on a file that takes no notes: the journal's note of
// the pending block, written before the block. The next append cuts a torn block; a whole
// one counts as received, before and after that append.
void TestResultJournal::killedAppendIsSettledFromTheJournal() {
    QFETCH(int, reached);
    QFETCH(bool, renamed);
    QFETCH(QByteArray, after);
    QFETCH(QByteArray, last);
    const QString folder = folderWithoutAttributes();
    if (folder.isEmpty())
        QSKIP("no file system without user attributes here (mounting ramfs needs root)");
    const QString first = folder + "/first.txt";
    const QString result = folder + "/r.txt";
    const QByteArray head("old\r\n");
    const QByteArray block("block,1\r\n");
    QCOMPARE(appendTextFile(renamed ? first : result, head, true, true, Note).refused, true);
    {
        ResultJournal journal;
        const QString at = renamed ? first : result;
        QCOMPARE(journal.blockPending(keyOf(at), QFile::encodeName(at), head.size(), block.size(),
                                      OtherNote),
                 0);
    }
    QVERIFY(appendBytes(renamed ? first : result, block.left(reached)));
    if (renamed)
        QVERIFY(QFile::rename(first, result));
    QCOMPARE(lastBlockNote(result).source, last);
    appendTextFile(result, "next\r\n", true, true);
    QCOMPARE(readFile(result), after);
    QCOMPARE(lastBlockNote(result).source, last);
}

QTEST_GUILESS_MAIN(TestResultJournal)
#include "tst_resultjournal.moc"
