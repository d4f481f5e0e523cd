/*
 * Drives SettingOpen() and SettingSave() against real files in a fresh temporary folder and
 * compares the results byte by byte. A typical test fills the in-memory site table or
 * "Setting.dat" with a known pattern, makes one call, then looks at the table, the file and often
 * the folder listing. The table and the exe folder are global state, so init() resets both before
 * each test. Faults are real ones: a read-only file, a folder in the file's place, a lock held by
 * a child process, a file size limit. Failures are recognised by the code in the IoError that is
 * raised, and in places by its message too.
 */
#include "sites/settingsfile.h"
#include "sites/sitetable.h"

#include "log/errorlog.h"
#include "platform/errors.h"
#include "platform/paths.h"

#include "support/childprocess.h"
#include "support/sitefixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace pq;
using namespace pq::test;

namespace {

// Runs `call` and answers the code of the I/O error it raised, 0 when it raised none.
int ioCode(const std::function<void()>& call) {
    // Other exception types pass through and fail the test, so a 0 means that the call really
    // returned.
    try {
        call();
    } catch (const IoError& e) {
        return e.code();
    }
    return 0;
}

} // namespace

// Qt Test calls the private slots by name: init() and cleanup() surround every test function and
// every data row, and a slot ending in _data supplies the rows for the slot without that ending.
class TestSettingsFile : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void noFileLeavesTableAndCreatesNothing();
    void exactImageRoundTrips();
    void longerFileLoadsItsStart();
    void shortFileFillsWhatItHas_data();
    void shortFileFillsWhatItHas();
    void readOnlyFileFailsBothWays();
    void folderInPlaceOfFile();
    void pathLengthLimit_data();
    void pathLengthLimit();
    void lockByAnotherProcessDoesNotBlock();
    void saveFailingPartWayKeepsOldFile();
    void saveIntoMissingFolder();
    void unreadableFileKeptBeforeNextSave_data();
    void unreadableFileKeptBeforeNextSave();

private:
    // Usable only between init() and cleanup(), because m_dir is null outside them.
    QString path(const char* name) const { return m_dir->filePath(QString::fromLatin1(name)); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSettingsFile::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    // A failed check in init() makes Qt Test skip the test function, so no test runs without its
    // folder.
    QVERIFY(m_dir->isValid());
    setExeFolderForTesting(m_dir->path());
    resetSiteTableForTesting();
}

void TestSettingsFile::cleanup() {
    // The exe folder setting is replaced first, while the folder it names still exists; reset()
    // then deletes that folder with its contents.
    setExeFolderForTesting(QString());
    m_dir.reset();
}

void TestSettingsFile::noFileLeavesTableAndCreatesNothing() {
    const QByteArray before = garbage(SettingFileSize, 1);
    // A filled table lets the comparison tell "left alone" from "cleared".
    setTableBytes(before);
    SettingOpen();
    QVERIFY(tableBytes() == before);
    QVERIFY(QDir(m_dir->path()).isEmpty());
    QCOMPARE(settingFilePath(), path("Setting.dat"));
}

void TestSettingsFile::exactImageRoundTrips() {
    // Bytes the system never writes (after texts, reserved, InitDATE) hold anything.
    const QByteArray image = garbage(SettingFileSize, 2);
    QVERIFY(writeFile(path("Setting.dat"), image));

    SettingOpen();
    QVERIFY(tableBytes() == image);
    SettingSave();
    QVERIFY(readFile(path("Setting.dat")) == image);
    // The listing shows that the save left no helper file beside the real one.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"Setting.dat"});
}

void TestSettingsFile::longerFileLoadsItsStart() {
    // 530000 bytes is more than SettingFileSize, so the load has to ignore a tail and the save has
    // to shorten the file.
    const QByteArray image = garbage(530000, 3);
    QVERIFY(writeFile(path("Setting.dat"), image));

    SettingOpen();
    QVERIFY(tableBytes() == image.left(SettingFileSize));
    SettingSave();
    QVERIFY(readFile(path("Setting.dat")) == image.left(SettingFileSize));
}

void TestSettingsFile::shortFileFillsWhatItHas_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("one slot") << 2064;
    QTest::newRow("empty file") << 0;
    // Slots count from 0 and take 2064 bytes each, so 3000 bytes hold slot 0 and the first 936
    // bytes of slot 1.
    QTest::newRow("cuts slot 1 part way") << 3000;
    QTest::newRow("one byte short") << int(SettingFileSize - 1);
}

void TestSettingsFile::shortFileFillsWhatItHas() {
    QFETCH(int, size);
    const QByteArray before = garbage(SettingFileSize, 4);
    setTableBytes(before);
    const QByteArray content = garbage(size, 5);
    QVERIFY(writeFile(path("Setting.dat"), content));

    try {
        SettingOpen();
        // QFAIL leaves the test function, so the checks after the try block run only when the
        // error was raised.
        QFAIL("no error");
    } catch (const IoError& e) {
        QCOMPARE(e.code(), 100);
        QCOMPARE(e.message(), QStringLiteral("Read beyond end of file"));
    }
    const QByteArray now = tableBytes();
    // The load is not all or nothing. With size 3000, bytes 0 to 2999 come from the file and the
    // rest keep their earlier values; with size 0 the whole table stays as it was.
    QVERIFY(now.left(size) == content);
    QVERIFY(now.mid(size) == before.mid(size));
    QVERIFY(QFileInfo::exists(path("Setting.dat")));
    QVERIFY(readFile(path("Setting.dat")) == content);
}

void TestSettingsFile::readOnlyFileFailsBothWays() {
    const QByteArray image = garbage(SettingFileSize, 6);
    QVERIFY(writeFile(path("Setting.dat"), image));
    // Being a local object, it makes the file writable again even when a check returns early, and
    // does so before cleanup() removes the folder.
    ReadOnlyFile readOnly(path("Setting.dat"));
    if (!readOnly.ok())
        QSKIP(ReadOnlyFile::skipReason());
    const QByteArray before = garbage(SettingFileSize, 7);
    setTableBytes(before);

    // The file can still be read, so code 5 here pins down that loading, too, needs a file that
    // may be written.
    QCOMPARE(ioCode(SettingOpen), 5);
    QVERIFY(tableBytes() == before);

    QCOMPARE(ioCode(SettingSave), 5);
    QVERIFY(readFile(path("Setting.dat")) == image);
    // A file that refuses writing is not set aside as unreadable either.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"Setting.dat"});
}

// Loading treats the folder like a missing file, while saving reports it and leaves it in place.
void TestSettingsFile::folderInPlaceOfFile() {
    QVERIFY(QDir(m_dir->path()).mkdir("Setting.dat"));
    const QByteArray before = garbage(SettingFileSize, 8);
    setTableBytes(before);

    SettingOpen(); // a folder is no settings file
    QVERIFY(tableBytes() == before);

    try {
        SettingSave();
        QFAIL("no error");
    } catch (const IoError& e) {
        QCOMPARE(e.code(), 5);
        QCOMPARE(e.message(), QStringLiteral("File access denied"));
    }
    QVERIFY(QFileInfo(path("Setting.dat")).isDir());
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"Setting.dat"});
}

void TestSettingsFile::pathLengthLimit_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("code");
    // The limit counts the whole path, with folder, slash and file name: 259 characters still
    // work, 260 give code 3.
    QTest::newRow("259 characters") << 259 << 0;
    QTest::newRow("260 characters") << 260 << 3;
}

void TestSettingsFile::pathLengthLimit() {
    QFETCH(int, length);
    QFETCH(int, code);
    // A real folder deep enough that its "Setting.dat" has `length` characters.
    QString folder = m_dir->path();
    // "/Setting.dat" has 12 characters, so the folder must have 247 or 248.
    const int want = length - int(QStringLiteral("/Setting.dat").size());
    while (folder.size() < want) {
        // Each round adds a slash and at most 100 letters, which keeps every folder name within
        // the usual limit of 255. From a 30-character start towards 247 the sizes run 131, 232,
        // 247.
        const int part = qMin(100, want - int(folder.size()) - 1);
        folder += QLatin1Char('/') + QString(part, QLatin1Char('d'));
        QVERIFY(QDir().mkpath(folder));
    }
    // Also fails when the temporary folder was too long to begin with, since the loop then adds
    // nothing.
    QCOMPARE(folder.size(), want);
    setExeFolderForTesting(folder);
    const QString file = folder + QStringLiteral("/Setting.dat");
    QCOMPARE(settingFilePath(), file);

    // A valid file there: an overlong path fails before the existence test.
    const QByteArray image = garbage(SettingFileSize, 9);
    QVERIFY(writeFile(file, image));
    QCOMPARE(ioCode(SettingOpen), code);
    // In the overlong row the table must still hold the zero bytes left by init().
    QVERIFY(tableBytes() == (code == 0 ? image : QByteArray(SettingFileSize, '\0')));

    const QByteArray next = garbage(SettingFileSize, 10);
    setTableBytes(next);
    QCOMPARE(ioCode(SettingSave), code);
    QVERIFY(readFile(file) == (code == 0 ? next : image));
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{"Setting.dat"});
    if (code != 0) {
        // ioCode() passes on only the code, so the save is repeated to look at the message.
        try {
            SettingSave();
        } catch (const IoError& e) {
            QCOMPARE(e.message(), QStringLiteral("Invalid filename"));
        }
    }
}

void TestSettingsFile::lockByAnotherProcessDoesNotBlock() {
    // The settings file shares reading and writing, so another process's lock is no
    // conflict for it, neither when loading nor when saving.
    const QByteArray image = garbage(SettingFileSize, 11);
    QVERIFY(writeFile(path("Setting.dat"), image));
    LockHolder holder(path("Setting.dat"), LOCK_EX);
    // The constructor returns after the child has reported, so from here the lock is held until
    // the function ends.
    QVERIFY(holder.ok());

    SettingOpen();
    QVERIFY(tableBytes() == image);
    // Makes the table differ from the file, so a save that wrote nothing would be noticed.
    _Deviceinfo[0].TreeIndex = 42;
    SettingSave();
    QVERIFY(readFile(path("Setting.dat")) == tableBytes());
}

void TestSettingsFile::saveFailingPartWayKeepsOldFile() {
    const QByteArray old = garbage(SettingFileSize, 12);
    QVERIFY(writeFile(path("Setting.dat"), old));
    setTableBytes(garbage(SettingFileSize, 13));

    // The file size limit stops the one write part way, as a full disk would.
    const int rc = runInChild([] { return ioCode(SettingSave); }, 100000);
    QCOMPARE(rc, 101);
    QVERIFY(readFile(path("Setting.dat")) == old);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"Setting.dat"});
    // The exception itself cannot cross the process boundary, so the message is looked up again
    // from the code.
    QCOMPARE(IoError(rc).message(), QStringLiteral("Disk full"));

    // No lasting harm: the next save writes the whole table.
    SettingSave();
    QVERIFY(readFile(path("Setting.dat")) == tableBytes());
}

void TestSettingsFile::saveIntoMissingFolder() {
    setExeFolderForTesting(path("gone"));
    const int rc = ioCode(SettingSave);
    // The save reports the missing folder and does not create it.
    QCOMPARE(rc, 2);
    QVERIFY(!QFileInfo::exists(path("gone")));
}

void TestSettingsFile::unreadableFileKeptBeforeNextSave_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("one slot") << 2064;
    QTest::newRow("empty file") << 0;
}

void TestSettingsFile::unreadableFileKeptBeforeNextSave() {
    QFETCH(int, size);
    const QByteArray shortFile = garbage(size, 14);
    QVERIFY(writeFile(path("Setting.dat"), shortFile));
    // A kept file from an earlier time is already there, and the newer unreadable one must replace
    // it.
    QVERIFY(writeFile(path("Setting.dat.bad"), "an older one"));

    // This failed load is what makes the following save set the file aside; the load itself only
    // reports.
    QCOMPARE(ioCode(SettingOpen), 100);
    // The operator adds a site afterwards; the save replaces the file.
    TextToField(QStringLiteral("new site"), _Deviceinfo[0].Name);
    SettingSave();

    QVERIFY(readFile(path("Setting.dat.bad")) == shortFile);
    QVERIFY(readFile(path("Setting.dat")) == tableBytes());
    // A log holding "text\r\n" splits into "text\r" and an empty part, hence the size of 2 and the
    // '\r' at the end of the first.
    const QList<QByteArray> lines = readFile(logFilePath()).split('\n');
    QCOMPARE(lines.size(), 2); // one line and its break
    QVERIFY2(lines[0].contains("Setting.dat.bad"), lines[0].constData());
    QVERIFY(lines[0].endsWith('\r'));

    // Only once: the next save leaves the kept file and the log alone.
    _Deviceinfo[0].TreeIndex = 5;
    SettingSave();
    QVERIFY(readFile(path("Setting.dat.bad")) == shortFile);
    QCOMPARE(readFile(logFilePath()).count('\n'), 1);
    // Sorting by name gives the listing a fixed order. The parentheses around the expected list
    // keep its commas from splitting the macro's arguments.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
             (QStringList{"LogFile.Log", "Setting.dat", "Setting.dat.bad"}));
}

// Runs without a display. The moc output is included below because the Q_OBJECT class is defined
// in this source file.
QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_sites_settingsfile.moc"
