#include "support/childprocess.h"
#include "support/files.h"
#include "support/sitefixture.h"
#include "support/windowtest.h"

#include "log/errorlog.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "sites/sitetable.h"
#include "ui/dialogs.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace pq;
using pq::test::autoSite;
using pq::test::readFile;
using pq::test::Site;
using pq::test::writeFile;

namespace {

const QByteArray SourceA("a1,t1,10,20\r\na2,t2,11,21\r\n");
const QByteArray BlockA("a1,t1,10\r\na2,t2,11\r\n");
const QByteArray SourceB("b1,t1,30,40\r\nb2,t2,31,41\r\nb3,t3,32,42\r\n");
const QByteArray BlockB("b1,t1,30\r\nb2,t2,31\r\nb3,t3,32\r\n");
const QString Stamp = QStringLiteral(" - 2024-03-05 14:07:09");

// Sends this process's standard error to a file while it lives.
class StandardErrorToFile {
public:
    explicit StandardErrorToFile(const QString& path) {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    ~StandardErrorToFile() {
        std::fflush(stderr);
        if (m_saved >= 0) {
            ::dup2(m_saved, 2);
            ::close(m_saved);
        }
    }
    StandardErrorToFile(const StandardErrorToFile&) = delete;
    StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;

private:
    int m_saved = -1;
};

} // namespace

class TestFaultWindow : public pq::test::WindowTest {
    Q_OBJECT

private slots:
    void initTestCase();

    void sourceHeldForWritingWaitsForTheWriter();
    void resultFoldersRemovedBetweenTicks_data();
    void resultFoldersRemovedBetweenTicks();
    void readOnlySettingsFileKeepsItsSites();
    void unwritableLogDoesNotStopTheRun_data();
    void unwritableLogDoesNotStopTheRun();
    void unsavedSettingsStayInTheStatusBar_data();
    void unsavedSettingsStayInTheStatusBar();

private:
    QStringList logLines() const;
};

void TestFaultWindow::initTestCase() {
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
}

QStringList TestFaultWindow::logLines() const {
    QStringList lines = pq::ansi::decode(readFile(path("LogFile.Log"))).split("\r\n");
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A source whose writer holds the sharing lock is not read: the sharing failure is logged
// once (it repeats unchanged), the site shows as held, nothing is touched. Once the writer
// lets go, its lines are converted once and the log says the site converts again.
void TestFaultWindow::sourceHeldForWritingWaitsForTheWriter() {
    storeSites({{0, autoSite("site", path("in.txt"), path("out1.txt"), path("out2.txt"))}});
    QVERIFY(writeFile(path("in.txt"), SourceA));
    const QString refused =
        QStringLiteral("Cannot open file \"%1\". The process cannot access the file because it "
                       "is being used by another process.")
            .arg(path("in.txt")) +
        Stamp;
    {
        pq::test::LockHolder writer(path("in.txt"), LOCK_EX);
        QVERIFY(writer.ok());
        openWindow();
        QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(0).errorRepeats >= 2, 10000);
        QCOMPARE(logLines(), QStringList{refused});
        QVERIFY(m_window->runState().site(0).heldByWriter);
        QCOMPARE(readFile(path("in.txt")), SourceA);
        QVERIFY(!QFile::exists(path("out1.txt")));
        QVERIFY(!QFile::exists(path("out2.txt")));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("in.txt")), 10000);
    QCOMPARE(readFile(path("out1.txt")), BlockA);
    QCOMPARE(readFile(path("out2.txt")), BlockA);
    const QStringList log = logLines();
    QCOMPARE(log.size(), 2);
    QVERIFY2(log[1].startsWith(QStringLiteral("현장 \"site\" 변환 재개 (직전 오류 ")),
             qPrintable(log[1]));
    QVERIFY(!m_window->runState().site(0).heldByWriter);
}

void TestFaultWindow::resultFoldersRemovedBetweenTicks_data() {
    QTest::addColumn<bool>("removeBoth");
    QTest::newRow("one folder") << false;
    QTest::newRow("both folders") << true;
}

// The folders of the result files go away while the run goes on. A file that cannot be
// written is logged; the source goes only when every result file took its lines, so it
// waits until the folders are back, and then its lines land once in each.
void TestFaultWindow::resultFoldersRemovedBetweenTicks() {
    QFETCH(bool, removeBoth);
    QVERIFY(QDir().mkpath(path("r1")) && QDir().mkpath(path("r2")));
    const QString out1 = path("r1/out.txt");
    const QString out2 = path("r2/out.txt");
    storeSites({{0, autoSite("site", path("in.txt"), out1, out2)}});
    QVERIFY(writeFile(path("in.txt"), SourceA));
    openWindow();
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("in.txt")), 10000);
    QCOMPARE(readFile(out1), BlockA);
    QCOMPARE(readFile(out2), BlockA);

    // Between two ticks: the folders go, then new lines arrive.
    QVERIFY(QDir(path("r1")).removeRecursively());
    if (removeBoth)
        QVERIFY(QDir(path("r2")).removeRecursively());
    QVERIFY(writeFile(path("in.txt.new"), SourceB));
    QVERIFY(QFile::rename(path("in.txt.new"), path("in.txt")));

    const QString notFound = QStringLiteral("Cannot write file \"%1\". File not found") + Stamp;
    if (!removeBoth) {
        // The second file takes the lines once; the source waits for the first file, and
        // the log says why (once, while it repeats unchanged).
        QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(0).errorRepeats >= 2, 10000);
        QCOMPARE(logLines(), QStringList{notFound.arg(out1)});
        QCOMPARE(readFile(out2), BlockA + BlockB);
        QCOMPARE(readFile(path("in.txt")), SourceB);
        QVERIFY(QDir().mkpath(path("r1")));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("in.txt")), 10000);
        QCOMPARE(readFile(out1), BlockB);
        QCOMPARE(readFile(out2), BlockA + BlockB);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(0).errorRepeats >= 2, 10000);
    QCOMPARE(logLines(), (QStringList{notFound.arg(out1), notFound.arg(out2)}));
    QCOMPARE(readFile(path("in.txt")), SourceB);

    QVERIFY(QDir().mkpath(path("r1")) && QDir().mkpath(path("r2")));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("in.txt")), 10000);
    QCOMPARE(readFile(out1), BlockB);
    QCOMPARE(readFile(out2), BlockB);
}

// A settings file that may not be written fails the load and every save with "File
// access denied" and keeps its bytes; once writable again, the next save keeps the old
// file as "Setting.dat.bad" before replacing it, so its sites are never lost.
void TestFaultWindow::readOnlySettingsFileKeepsItsSites() {
    storeSites({{0, autoSite("one", path("in1.txt"), path("o1.txt"), QString())},
                {1, autoSite("two", path("in2.txt"), path("o2.txt"), QString())}});
    const QByteArray stored = readFile(path("Setting.dat"));
    const QString denied = QStringLiteral("File access denied") + Stamp;
    {
        pq::test::ReadOnlyFile readOnly(path("Setting.dat"));
        if (!readOnly.ok())
            QSKIP(pq::test::ReadOnlyFile::skipReason());
        openWindow();
        QTRY_COMPARE(logLines(), QStringList{denied});
        QCOMPARE(m_window->ProjectView->topLevelItemCount(), 0);

        m_window->ED_FileName->setText(QStringLiteral("three"));
        QTest::mouseClick(m_window->Btn_ListAdd, Qt::LeftButton);
        QTRY_COMPARE(logLines(), QStringList({denied, denied}));
        QCOMPARE(readFile(path("Setting.dat")), stored);
        QVERIFY(!QFile::exists(path("Setting.tmp")));
    }
    m_window->ED_FileName->setText(QStringLiteral("four"));
    QTest::mouseClick(m_window->Btn_ListAdd, Qt::LeftButton);
    QTRY_VERIFY(QFile::exists(path("Setting.dat.bad")));
    QCOMPARE(readFile(path("Setting.dat.bad")), stored);
    const QByteArray saved = readFile(path("Setting.dat"));
    QCOMPARE(saved.size(), qsizetype(SettingFileSize));
    QCOMPARE(saved, QByteArray(reinterpret_cast<const char*>(_Deviceinfo), SettingFileSize));
    QCOMPARE(FieldToText(_Deviceinfo[0].Name), QStringLiteral("three"));
    QCOMPARE(FieldToText(_Deviceinfo[1].Name), QStringLiteral("four"));
}

void TestFaultWindow::unwritableLogDoesNotStopTheRun_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("full device") << "full device";
    QTest::newRow("read-only file") << "read-only file";
    QTest::newRow("folder in its place") << "folder";
}

// With the log file unwritable, every log line goes to standard error instead, the log
// keeps what it had, and the automatic run goes on converting.
void TestFaultWindow::unwritableLogDoesNotStopTheRun() {
    QFETCH(QString, fault);
    const QString log = path("LogFile.Log");
    const QByteArray oldLog("earlier line - 2024-03-04 10:00:00\r\n");
    std::unique_ptr<pq::test::ReadOnlyFile> readOnly;
    if (fault == "full device") {
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), log));
    } else if (fault == "read-only file") {
        QVERIFY(writeFile(log, oldLog));
        readOnly = std::make_unique<pq::test::ReadOnlyFile>(log);
        if (!readOnly->ok())
            QSKIP(pq::test::ReadOnlyFile::skipReason());
    } else {
        QVERIFY(QDir().mkpath(log));
    }
    // Slot 0 converts every time new lines arrive; slot 1 fails on its short line.
    Site broken = autoSite("broken", path("in1.txt"), path("o1.txt"), QString());
    storeSites({{0, autoSite("good", path("in0.txt"), path("o0.txt"), QString())}, {1, broken}});
    QVERIFY(writeFile(path("in0.txt"), SourceA));
    QVERIFY(writeFile(path("in1.txt"), QByteArray("x,y,1\r\nshort\r\n")));

    const QString standardError = path("stderr.txt");
    {
        StandardErrorToFile redirect(standardError);
        openWindow();
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("in0.txt")), 10000);
        QVERIFY(writeFile(path("in0.txt.new"), SourceB));
        QVERIFY(QFile::rename(path("in0.txt.new"), path("in0.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("in0.txt")), 10000);
        QTRY_VERIFY(readFile(standardError).contains("List index out of bounds (1)"));
        m_window.reset();
    }
    QCOMPARE(readFile(path("o0.txt")), BlockA + BlockB);
    QVERIFY(!QFile::exists(path("o1.txt")));
    const QString expected = QStringLiteral("List index out of bounds (1)") + Stamp;
    QCOMPARE(LogMessage, expected);
    const QStringList lines = QString::fromUtf8(readFile(standardError)).split('\n');
    QCOMPARE(lines.count(expected), 1); // repeated unchanged while the clock stands still
    if (fault == "read-only file")
        QCOMPARE(readFile(log), oldLog);
    else if (fault == "folder")
        QVERIFY(QFileInfo(log).isDir());
}

// The faults a settings save meets, each put in place in this process and taken away
// again, so the window sees the real failure and then the real success.
class SettingsFault {
public:
    SettingsFault(const QString& kind, const QString& folder) : m_kind(kind), m_folder(folder) {}
    ~SettingsFault() {
        lift();
        unmount();
    }
    SettingsFault(const SettingsFault&) = delete;
    SettingsFault& operator=(const SettingsFault&) = delete;

    // Writes the settings file and puts the fault in place; empty when done, else why the
    // fault cannot be had here.
    QString apply(const QByteArray& image) {
        if (m_kind == "full file system") {
            // Room for the settings file, not for a second copy beside it.
            if (!pq::test::mountTinyFileSystem(m_folder, 800 * 1024))
                return QStringLiteral("needs root for a private mount");
            m_mounted = true;
        }
        if (!writeFile(m_folder + "/Setting.dat", image))
            return QStringLiteral("the settings file cannot be written");
        if (m_kind == "read-only file") {
            m_readOnly = std::make_unique<pq::test::ReadOnlyFile>(m_folder + "/Setting.dat");
            return m_readOnly->ok() ? QString() : pq::test::ReadOnlyFile::skipReason();
        }
        if (m_kind == "folder without write permission") {
            m_readOnly = std::make_unique<pq::test::ReadOnlyFolder>(m_folder);
            return m_readOnly->ok() ? QString() : pq::test::ReadOnlyFile::skipReason();
        }
        if (m_kind == "file size limit") {
            // Room for the log's lines, not for the settings file.
            m_limited = pq::test::limitFileSize(100000);
            return m_limited ? QString() : QStringLiteral("no file size limit here");
        }
        return {};
    }

    void lift() {
        if (m_readOnly)
            m_readOnly->restore();
        if (m_limited)
            pq::test::liftFileSizeLimit();
        m_limited = false;
        if (m_mounted && !m_roomMade)
            m_roomMade = pq::test::resizeTinyFileSystem(m_folder, 4 << 20);
    }

    // After the test: the memory file system goes, so the temporary folder can be removed.
    void unmount() {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
        m_mounted = false;
    }

private:
    QString m_kind;
    QString m_folder;
    std::unique_ptr<pq::test::ReadOnlyFile> m_readOnly;
    bool m_limited = false;
    bool m_mounted = false;
    bool m_roomMade = false;
};

void TestFaultWindow::unsavedSettingsStayInTheStatusBar_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::newRow("read-only file") << "read-only file"
                                    << "File access denied";
    QTest::newRow("folder without write permission") << "folder without write permission"
                                                     << "File access denied";
    QTest::newRow("file size limit") << "file size limit"
                                     << "Disk full";
    QTest::newRow("full file system") << "full file system"
                                      << "Disk full";
}

// A site added while the settings file cannot be written is on screen but not on disk:
// the status bar names the file from the failed save on, through later cycles and failed
// saves, and drops the warning at the first save that succeeds. The log still gets every
// failure (or standard error, when the folder takes no log either).
void TestFaultWindow::unsavedSettingsStayInTheStatusBar() {
    QFETCH(QString, fault);
    QFETCH(QString, error);
    const QString folder = path("exe");
    QVERIFY(QDir().mkpath(folder));
    setExeFolderForTesting(folder);
    const QString settings = folder + "/Setting.dat";
    const QString warning = QStringLiteral("설정 저장 실패: ") + settings;
    const QString standardError = path("stderr.txt");
    SettingsFault settingsFault(fault, folder);
    {
        StandardErrorToFile redirect(standardError);
        const QString unavailable = settingsFault.apply(
            pq::test::settingsImage({{0, autoSite("one", QString(), QString(), QString())}}));
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        openWindow();
        // A settings file that may not be written does not load either.
        const int loaded = fault == "read-only file" ? 0 : 1;
        QCOMPARE(m_window->ProjectView->topLevelItemCount(), loaded);
        QTRY_VERIFY(m_window->statusText().startsWith(QStringLiteral("자동실행 중")));
        QVERIFY(!m_window->statusText().contains(QStringLiteral("설정 저장 실패")));

        m_window->ED_FileName->setText(QStringLiteral("two"));
        QTest::mouseClick(m_window->Btn_ListAdd, Qt::LeftButton);
        QCOMPARE(m_window->ProjectView->topLevelItemCount(), loaded + 1);
        QTRY_VERIFY(m_window->statusText().startsWith(warning + QStringLiteral(" | ")));
        QVERIFY(m_window->statusText().endsWith(QStringLiteral("최근: ") + error + Stamp));
        QCOMPARE(LogMessage, error + Stamp);

        // A cycle and another failed save later, the warning is still there.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->statusText().contains(QStringLiteral("마지막 주기")),
                                 10000);
        QVERIFY(m_window->statusText().startsWith(warning));
        const QString before = m_window->statusText();
        m_window->ED_FileName->setText(QStringLiteral("three"));
        QTest::mouseClick(m_window->Btn_ListAdd, Qt::LeftButton);
        QTRY_VERIFY(m_window->statusText() != before);
        QVERIFY(m_window->statusText().startsWith(warning));

        settingsFault.lift();
        m_window->ED_FileName->setText(QStringLiteral("four"));
        QTest::mouseClick(m_window->Btn_ListAdd, Qt::LeftButton);
        QTRY_VERIFY(!m_window->statusText().contains(QStringLiteral("설정 저장 실패")));
        QVERIFY(m_window->statusText().startsWith(QStringLiteral("자동실행 중")));
        QCOMPARE(FieldToText(_Deviceinfo[loaded + 2].Name), QStringLiteral("four"));
        const QByteArray saved = readFile(settings);
        QCOMPARE(saved, QByteArray(reinterpret_cast<const char*>(_Deviceinfo), SettingFileSize));
        m_window.reset();
    }
    settingsFault.unmount();
}

QTEST_MAIN(TestFaultWindow)
#include "tst_faults_window.moc"
