#include "support/files.h"
#include "support/windowtest.h"

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "sites/sitetable.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/lineview.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pq;
using pq::test::readFile;
using pq::test::Site;
using pq::test::writeFile;

namespace {

// Two lines, the first with Korean text in code page 949 (가나), the second ended by a
// lone LF: the result files must come out in code page 949 with CR LF after every line.
const QByteArray SourceBytes("\xB0\xA1\xB3\xAA,t1,10,20,30\r\nb,t2,11,21,31\n");
const QStringList SourceLines = {QStringLiteral("가나,t1,10,20,30"),
                                 QStringLiteral("b,t2,11,21,31")};
// Sensor start 1 and count 2 keep fields 0 to 3.
const QStringList ResultLines = {QStringLiteral("가나,t1,10,20"), QStringLiteral("b,t2,11,21")};
const QByteArray ResultBlock("\xB0\xA1\xB3\xAA,t1,10,20\r\nb,t2,11,21\r\n");

const QString Stamp = QStringLiteral(" - 2024-03-05 14:07:09\r\n");

// A site of the automatic run that keeps fields 0 to 3 of `source`.
Site runSite(const QString& name, const QString& source, const QString& save1, const QString& save2,
             bool deleteSource) {
    return pq::test::site({.name = name,
                           .start = QStringLiteral("1"),
                           .count = QStringLiteral("2"),
                           .source = source,
                           .save1 = save1,
                           .save2 = save2,
                           .autoRun = true,
                           .deleteSource = deleteSource});
}

// How many whole copies of `block` make up `bytes`; -1 when it is anything else.
int blocksIn(const QByteArray& bytes, const QByteArray& block) {
    const int n = int(bytes.size() / block.size());
    return bytes == block.repeated(n) ? n : -1;
}

QStringList viewLines(const LineView* view) {
    QStringList lines;
    for (qsizetype i = 0; i < view->lineCount(); ++i)
        lines << view->lineText(i);
    return lines;
}

// Lets the event loop run for a while. Used only where a test shows that nothing
// happens: there is no event to wait for then.
void runEventsFor(int ms) {
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

} // namespace

class TestRun : public pq::test::WindowTest {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void storedAutoSiteConvertsWithoutAClick();
    void deletedSourceConvertsOnceUntilANewOneArrives();
    void keptSourceGetsOnlyItsNewLines();
    void sitesOfOneCycleShareItsSync();
    void startButtonStopsAndRestartsTheCycle();
    void convertInStoppedStateConvertsOnlyTheClickedSite();
    void convertRightAfterStartupShowsTheNotice();
    void failingSiteIsSkippedAndTheCycleGoesOn();
    void unwritableResultFile_data();
    void unwritableResultFile();
    void closingStopsTheCycle();
    void fifoSourceIsSkippedEveryCycle();
    void viewsOfALargeSourceReadItAfterItsDeletion();

private:
    void openWindow();
    void verifyViewsShowTheConversion();
    int m_ticks = 0; // ticks whose run cycle has ended
};

void TestRun::initTestCase() {
    // The notice box takes its caption from the application title.
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
}

void TestRun::init() {
    QVERIFY(setUpWindowTest());
    m_ticks = 0;
}

void TestRun::openWindow() {
    WindowTest::openWindow([this](TFmMorvanta& window) {
        // Connected after the window's own handler, so it counts cycles that have ended.
        connect(window.Timer1, &QTimer::timeout, this, [this] { ++m_ticks; });
    });
}

// Both views hold exactly the last conversion, each as the one store it was given.
void TestRun::verifyViewsShowTheConversion() {
    const LineView* source = m_window->Mm_Original;
    const LineView* result = m_window->Mm_Original_Result;
    QCOMPARE(viewLines(source), SourceLines);
    QCOMPARE(viewLines(result), ResultLines);
    QCOMPARE(source->lines()->lines(), SourceLines);
    QCOMPARE(result->lines()->lines(), ResultLines);
}

void TestRun::storedAutoSiteConvertsWithoutAClick() {
    // Slot 1 is stored with a source too, but takes no part in the automatic run.
    Site manual = runSite("manual", path("m.txt"), path("m1.txt"), QString(), true);
    manual.autoRun = false;
    storeSites({{0, runSite("site", path("in.txt"), path("out1.txt"), path("out2.txt"), true)},
                {1, manual}});
    QVERIFY(writeFile(path("in.txt"), SourceBytes));
    QVERIFY(writeFile(path("m.txt"), SourceBytes));
    openWindow();
    QVERIFY(m_window->Timer1->isActive());
    QCOMPARE(m_window->Timer1->interval(), 1000);

    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("in.txt")), 10000);
    QCOMPARE(readFile(path("out1.txt")), ResultBlock);
    QCOMPARE(readFile(path("out2.txt")), ResultBlock);
    verifyViewsShowTheConversion();

    const int ticks = m_ticks;
    QTRY_VERIFY_WITH_TIMEOUT(m_ticks > ticks, 10000);
    QVERIFY(!QFile::exists(path("m1.txt")));
    QCOMPARE(readFile(path("m.txt")), SourceBytes);
    QVERIFY(!QFile::exists(path("LogFile.Log")));
    QVERIFY(boxes::shownBoxes().isEmpty());
}

void TestRun::deletedSourceConvertsOnceUntilANewOneArrives() {
    storeSites({{0, runSite("site", path("in.txt"), path("out1.txt"), path("out2.txt"), true)}});
    QVERIFY(writeFile(path("in.txt"), SourceBytes));
    openWindow();
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("in.txt")), 10000);
    QCOMPARE(readFile(path("out1.txt")), ResultBlock);

    // The next cycles find no source and leave everything as it is, views included.
    const int ticks = m_ticks;
    QTRY_VERIFY_WITH_TIMEOUT(m_ticks >= ticks + 2, 10000);
    QCOMPARE(readFile(path("out1.txt")), ResultBlock);
    QCOMPARE(readFile(path("out2.txt")), ResultBlock);
    verifyViewsShowTheConversion();

    // A new source under the same path is converted by the next cycle.
    QVERIFY(writeFile(path("in.txt"), SourceBytes));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("in.txt")), 10000);
    QCOMPARE(readFile(path("out1.txt")), ResultBlock + ResultBlock);
    QCOMPARE(readFile(path("out2.txt")), ResultBlock + ResultBlock);
    verifyViewsShowTheConversion();
    QVERIFY(!QFile::exists(path("LogFile.Log")));
}

// A kept source is converted once; later cycles append only the lines added to it since.
void TestRun::keptSourceGetsOnlyItsNewLines() {
    storeSites({{0, runSite("site", path("in.txt"), path("out1.txt"), path("out2.txt"), false)}});
    QVERIFY(writeFile(path("in.txt"), SourceBytes));
    openWindow();

    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("out1.txt")), ResultBlock, 10000);
    const int ticks = m_ticks;
    QTRY_VERIFY_WITH_TIMEOUT(m_ticks >= ticks + 2, 10000);
    QCOMPARE(readFile(path("out1.txt")), ResultBlock);
    QCOMPARE(readFile(path("out2.txt")), ResultBlock);
    verifyViewsShowTheConversion();

    QFile source(path("in.txt"));
    QVERIFY(source.open(QIODevice::Append));
    QVERIFY(source.write("c,t3,12,22,32\r\n") > 0);
    source.close();
    const QByteArray both = ResultBlock + "c,t3,12,22\r\n";
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("out1.txt")), both, 10000);
    const int later = m_ticks;
    QTRY_VERIFY_WITH_TIMEOUT(m_ticks >= later + 2, 10000);
    QCOMPARE(readFile(path("out1.txt")), both);
    QCOMPARE(readFile(path("out2.txt")), both);
    QCOMPARE(readFile(path("in.txt")), SourceBytes + "c,t3,12,22,32\r\n");
    QVERIFY(!QFile::exists(path("LogFile.Log")));
}

// The sites of a cycle write in turn and their result files are synced together: every
// block still lands once, in the order of the sites, and each source goes after its lines.
void TestRun::sitesOfOneCycleShareItsSync() {
    const QByteArray later("c,t3,12,22,32\r\n");
    std::vector<std::pair<int, Site>> sites;
    for (int i = 0; i < 4; ++i) {
        const QString n = QString::number(i);
        sites.emplace_back(i, runSite("own " + n, path("in" + n + ".txt"),
                                      path("out" + n + "a.txt"), path("out" + n + "b.txt"), true));
        QVERIFY(writeFile(path("in" + n + ".txt"), SourceBytes));
    }
    // Two sources into one result file, in the order of their sites.
    sites.emplace_back(4, runSite("first", path("a.txt"), path("shared.txt"), QString(), true));
    sites.emplace_back(5, runSite("second", path("b.txt"), path("shared.txt"), QString(), true));
    QVERIFY(writeFile(path("a.txt"), SourceBytes));
    QVERIFY(writeFile(path("b.txt"), later));
    // One source named by two sites: the first takes and deletes it, and the second finds
    // it gone, as when each site synced on its own.
    sites.emplace_back(6, runSite("taker", path("common.txt"), path("c6.txt"), QString(), true));
    sites.emplace_back(7, runSite("too late", path("common.txt"), path("c7.txt"), QString(), true));
    QVERIFY(writeFile(path("common.txt"), SourceBytes));
    storeSites(sites);
    openWindow();

    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("common.txt")) && !QFile::exists(path("a.txt")) &&
                                 !QFile::exists(path("b.txt")) && !QFile::exists(path("in3.txt")),
                             10000);
    const int ticks = m_ticks;
    QTRY_VERIFY_WITH_TIMEOUT(m_ticks >= ticks + 2, 10000);
    for (int i = 0; i < 4; ++i) {
        const QString n = QString::number(i);
        QVERIFY(!QFile::exists(path("in" + n + ".txt")));
        QCOMPARE(readFile(path("out" + n + "a.txt")), ResultBlock);
        QCOMPARE(readFile(path("out" + n + "b.txt")), ResultBlock);
        QCOMPARE(m_window->runState().site(i).linesDelivered, qint64(2));
    }
    QCOMPARE(readFile(path("shared.txt")), ResultBlock + "c,t3,12,22\r\n");
    QCOMPARE(readFile(path("c6.txt")), ResultBlock);
    QVERIFY(!QFile::exists(path("c7.txt")));
    QCOMPARE(m_window->runState().site(5).linesDelivered, qint64(1));
    QCOMPARE(m_window->runState().site(7).linesDelivered, qint64(0));
    QVERIFY(!QFile::exists(path("LogFile.Log")));
}

void TestRun::startButtonStopsAndRestartsTheCycle() {
    storeSites({{0, runSite("site", path("in.txt"), path("out1.txt"), QString(), false)}});
    QVERIFY(writeFile(path("in.txt"), SourceBytes));
    openWindow();
    QPushButton* start = m_window->Btn_Start;
    QTRY_VERIFY_WITH_TIMEOUT(blocksIn(readFile(path("out1.txt")), ResultBlock) >= 1, 10000);

    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(start->text(), QStringLiteral("멈춤"));
    QVERIFY(!m_window->Timer1->isActive());
    const QByteArray stopped = readFile(path("out1.txt"));
    const int ticks = m_ticks;
    runEventsFor(1500);
    QCOMPARE(m_ticks, ticks);
    QVERIFY(!m_window->Timer1->isActive());
    QCOMPARE(readFile(path("out1.txt")), stopped);

    // Lines added while stopped arrive once the run goes on again, once.
    QFile source(path("in.txt"));
    QVERIFY(source.open(QIODevice::Append));
    QVERIFY(source.write("c,t3,12,22,32\r\n") > 0);
    source.close();
    runEventsFor(1500);
    QCOMPARE(readFile(path("out1.txt")), stopped);
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(start->text(), QStringLiteral("실행중"));
    QVERIFY(m_window->Timer1->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(readFile(path("out1.txt")).size() > stopped.size(), 10000);
    QCOMPARE(readFile(path("out1.txt")), stopped + "c,t3,12,22\r\n");
    QVERIFY(!QFile::exists(path("LogFile.Log"))); // the toggle logs nothing
}

void TestRun::convertInStoppedStateConvertsOnlyTheClickedSite() {
    // Slot 0 is not in the automatic run, slot 1 is: the manual conversion ignores
    // the switch, and slot 1 shows whether a cycle ran.
    Site manual = runSite("manual", path("m.txt"), path("m1.txt"), path("m2.txt"), false);
    manual.autoRun = false;
    storeSites({{0, manual},
                {1, runSite("auto", path("a.txt"), path("a1.txt"), QString(), false)},
                {2, runSite("third", QString(), QString(), QString(), false)}});
    QVERIFY(writeFile(path("m.txt"), SourceBytes));
    QVERIFY(writeFile(path("a.txt"), SourceBytes));
    openWindow();
    QTest::mouseClick(m_window->Btn_Start, Qt::LeftButton);
    QCOMPARE(m_window->Btn_Start->text(), QStringLiteral("멈춤"));
    const QByteArray autoBefore = readFile(path("a1.txt")); // a first tick may have come
    const int ticks = m_ticks;

    selectNode(0);
    QTest::mouseClick(m_window->Btn_Change, Qt::LeftButton);
    QCOMPARE(readFile(path("m1.txt")), ResultBlock);
    QCOMPARE(readFile(path("m2.txt")), ResultBlock);
    QCOMPARE(readFile(path("m.txt")), SourceBytes);
    verifyViewsShowTheConversion();
    QCOMPARE(m_window->Btn_Start->text(), QStringLiteral("멈춤"));
    QVERIFY(!m_window->Timer1->isActive());

    runEventsFor(1500);
    QCOMPARE(m_ticks, ticks);
    QVERIFY(!m_window->Timer1->isActive());
    QCOMPARE(readFile(path("a1.txt")), autoBefore);
    QCOMPARE(readFile(path("m1.txt")), ResultBlock);
    QVERIFY(boxes::shownBoxes().isEmpty());
}

void TestRun::convertRightAfterStartupShowsTheNotice() {
    Site s = runSite("site", path("in.txt"), path("out1.txt"), path("out2.txt"), false);
    s.autoRun = false;
    storeSites({{0, s}});
    QVERIFY(writeFile(path("in.txt"), SourceBytes));
    openWindow();
    // The start-up pass leaves the last site shown and selected, but none chosen.
    QCOMPARE(m_window->ProjectView->selectedItems().size(), 1);
    QCOMPARE(_Selected_index, -1);

    boxes::setNextAnswer(true);
    QTest::mouseClick(m_window->Btn_Change, Qt::LeftButton);
    QCOMPARE(boxes::shownBoxes().size(), 1);
    const boxes::Shown& box = boxes::shownBoxes().first();
    QCOMPARE(box.caption, QStringLiteral("Tavrenkolisk"));
    QCOMPARE(box.text, QStringLiteral("선택된 현장이 없습니다."));
    QCOMPARE(box.buttons, int(QMessageBox::Ok));
    QCOMPARE(box.icon, int(QMessageBox::NoIcon));
    QVERIFY(!box.topLeft.has_value());

    QVERIFY(!QFile::exists(path("out1.txt")));
    QCOMPARE(viewLines(m_window->Mm_Original), QStringList{QStringLiteral("원본데이터")});
    QCOMPARE(viewLines(m_window->Mm_Original_Result), QStringList{QStringLiteral("변환데이터")});
    QCOMPARE(m_window->Btn_Start->text(), QStringLiteral("실행중"));
    QVERIFY(m_window->Timer1->isActive());
}

void TestRun::failingSiteIsSkippedAndTheCycleGoesOn() {
    storeSites({{0, runSite("broken", path("in1.txt"), path("out1.txt"), QString(), true)},
                {1, runSite("second", path("in0.txt"), path("out0.txt"), QString(), false)},
                {2, runSite("third", path("in2.txt"), path("out2.txt"), QString(), false)}});
    QVERIFY(writeFile(path("in0.txt"), SourceBytes));
    // Its second line has two fields where four are needed.
    const QByteArray broken("x,y,1,2,3\r\nshort,line\r\nz,w,4,5,6\r\n");
    QVERIFY(writeFile(path("in1.txt"), broken));
    QVERIFY(writeFile(path("in2.txt"), SourceBytes));
    openWindow();

    // Three cycles met the failing site; the clock stands still, so its error, unchanged,
    // is logged once.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(0).errorRepeats >= 3, 10000);
    const QByteArray logLine = (QStringLiteral("List index out of bounds (2)") + Stamp).toLatin1();
    QCOMPARE(readFile(path("LogFile.Log")), logLine);
    QCOMPARE(m_window->runState().site(0).error, QStringLiteral("List index out of bounds (2)"));
    // The kept sites after it had their lines once, and take new ones at the next cycles.
    QCOMPARE(readFile(path("out0.txt")), ResultBlock);
    QCOMPARE(readFile(path("out2.txt")), ResultBlock);
    QVERIFY(pq::test::appendFile(path("in0.txt"), QByteArray("c,t3,12,22,32\r\n")));
    QVERIFY(pq::test::appendFile(path("in2.txt"), QByteArray("d,t4,13,23,33\r\n")));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("out0.txt")),
                              ResultBlock + QByteArray("c,t3,12,22\r\n"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("out2.txt")),
                              ResultBlock + QByteArray("d,t4,13,23\r\n"), 10000);
    QCOMPARE(m_window->runState().site(2).linesDelivered, qint64(3));
    // One more cycle, stopped in between: the views show the failing file last.
    QTest::mouseClick(m_window->Btn_Start, Qt::LeftButton);
    pq::guarded(m_window.get(), [&] { m_window->Timer1Timer(); });
    QTest::mouseClick(m_window->Btn_Start, Qt::LeftButton);
    // The failing site wrote nothing and kept its source despite its delete switch.
    QVERIFY(!QFile::exists(path("out1.txt")));
    QCOMPARE(readFile(path("in1.txt")), broken);
    // The views show the failing file and the lines cut before its bad line.
    QCOMPARE(viewLines(m_window->Mm_Original),
             (QStringList{"x,y,1,2,3", "short,line", "z,w,4,5,6"}));
    QCOMPARE(viewLines(m_window->Mm_Original_Result), QStringList{"x,y,1,2"});
    QVERIFY(m_window->Timer1->isActive());
    QVERIFY(boxes::shownBoxes().isEmpty());
}

void TestRun::unwritableResultFile_data() {
    QTest::addColumn<QString>("save1"); // relative to the test folder; "" for none
    QTest::addColumn<QString>("save2");
    QTest::addColumn<QStringList>("failures"); // "<path relative> <reason>" per failing file
    QTest::addColumn<bool>("sourceDeleted");

    // The source stays until every named result file holds its lines.
    QTest::newRow("first in a missing folder")
        << "missing/out1.txt"
        << "out2.txt" << QStringList{"missing/out1.txt|File not found"} << false;
    QTest::newRow("second is a folder")
        << "out1.txt"
        << "folder" << QStringList{"folder|File access denied"} << false;
    QTest::newRow("both fail") << "missing/out1.txt"
                               << "folder"
                               << QStringList{"missing/out1.txt|File not found",
                                              "folder|File access denied"}
                               << false;
    QTest::newRow("one empty, one fails")
        << ""
        << "folder" << QStringList{"folder|File access denied"} << false;
    QTest::newRow("one empty, one written") << ""
                                            << "out2.txt" << QStringList{} << true;
    QTest::newRow("both empty") << ""
                                << "" << QStringList{} << false;
}

void TestRun::unwritableResultFile() {
    QFETCH(QString, save1);
    QFETCH(QString, save2);
    QFETCH(QStringList, failures);
    QFETCH(bool, sourceDeleted);
    auto full = [this](const QString& name) { return name.isEmpty() ? name : path(name); };
    QVERIFY(QDir(m_dir->path()).mkdir("folder"));
    Site s = runSite("site", path("in.txt"), full(save1), full(save2), true);
    s.autoRun = false; // converted once, by hand
    storeSites({{0, s}});
    QVERIFY(writeFile(path("in.txt"), SourceBytes));
    openWindow();
    selectNode(0);
    QTest::mouseClick(m_window->Btn_Change, Qt::LeftButton);

    QByteArray expectedLog;
    for (const QString& failure : failures) {
        const QStringList parts = failure.split('|');
        expectedLog +=
            (QStringLiteral("Cannot write file \"%1\". %2").arg(path(parts[0]), parts[1]) + Stamp)
                .toUtf8();
    }
    QCOMPARE(readFile(path("LogFile.Log")), expectedLog);
    for (const QString& save : {save1, save2}) {
        if (!save.isEmpty() && !failures.join('\n').contains(save))
            QCOMPARE(readFile(path(save)), ResultBlock);
    }
    QVERIFY(!QFile::exists(path("missing")));
    QVERIFY(QFileInfo(path("folder")).isDir());
    QCOMPARE(QFile::exists(path("in.txt")), !sourceDeleted);
    verifyViewsShowTheConversion();
    QVERIFY(boxes::shownBoxes().isEmpty());
}

void TestRun::closingStopsTheCycle() {
    storeSites({{0, runSite("site", path("in.txt"), path("out1.txt"), QString(), false)}});
    QVERIFY(writeFile(path("in.txt"), SourceBytes));
    openWindow();
    QTRY_VERIFY_WITH_TIMEOUT(blocksIn(readFile(path("out1.txt")), ResultBlock) >= 1, 10000);

    QVERIFY(m_window->close());
    QVERIFY(!m_window->Timer1->isActive());
    QCOMPARE(m_window->Btn_Start->text(), QStringLiteral("실행중"));
    const QByteArray closed = readFile(path("out1.txt"));
    const int ticks = m_ticks;
    runEventsFor(1500);
    QCOMPARE(m_ticks, ticks);
    QVERIFY(!m_window->Timer1->isActive());
    QCOMPARE(readFile(path("out1.txt")), closed);
}

// A FIFO without a writer as a source: each cycle logs one line naming it and goes on to
// the next site; nothing waits on it. Should a regression wait in open() after all, a
// watchdog opens the FIFO for writing after 30 seconds, which ends the wait and fails
// the test instead of hanging it.
void TestRun::fifoSourceIsSkippedEveryCycle() {
    const QString fifo = path("pipe.txt");
    if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
        QSKIP("no FIFO here");
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&, native = QFile::encodeName(fifo)] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, std::chrono::seconds(30), [&] { return done; }))
            return;
        while (!done) { // a reader waits in open(): a writer lets it through
            lock.unlock();
            const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
        }
    });
    const auto stopWatchdog = qScopeGuard([&] {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_all();
        watchdog.join();
    });

    storeSites({{0, runSite("pipe", fifo, path("out0.txt"), QString(), true)},
                {1, runSite("file", path("in1.txt"), path("out1.txt"), QString(), true)}});
    QVERIFY(writeFile(path("in1.txt"), SourceBytes));
    openWindow();

    const QByteArray logLine =
        (QStringLiteral("Cannot open file \"%1\". It is a FIFO (named pipe), not a regular file.")
             .arg(fifo) +
         Stamp)
            .toUtf8();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(0).errorRepeats >= 2, 10000);
    QCOMPARE(readFile(path("LogFile.Log")), logLine); // repeated unchanged: logged once
    // The site after it was converted in the first cycle.
    QVERIFY(!QFile::exists(path("in1.txt")));
    QCOMPARE(readFile(path("out1.txt")), ResultBlock);
    QVERIFY(!QFile::exists(path("out0.txt")));
    QVERIFY(QFileInfo::exists(fifo));
    QVERIFY(m_window->Timer1->isActive());
    QVERIFY(boxes::shownBoxes().isEmpty());
}

// A source of many pieces, converted by the automatic run and deleted: both views show
// every line, read from the files (the deleted source through the views' own descriptor),
// and scrolling to the end, selecting and copying work as on lines held in memory.
void TestRun::viewsOfALargeSourceReadItAfterItsDeletion() {
    qputenv("PQ_SOURCE_PIECE_BYTES", "4096");
    const auto unset = qScopeGuard([] { qunsetenv("PQ_SOURCE_PIECE_BYTES"); });
    QByteArray source;
    QStringList sourceLines;
    QStringList resultLines;
    for (int i = 0; i < 3000; ++i) {
        const QString line = QStringLiteral("가나%1,t%1,10,20,30").arg(i);
        sourceLines << line;
        resultLines << line.section(',', 0, 3);
        source += pq::ansi::encode(line) + "\r\n";
    }
    storeSites({{0, runSite("site", path("in.txt"), path("out1.txt"), path("out2.txt"), true)}});
    QVERIFY(writeFile(path("in.txt"), source));
    openWindow();
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path("in.txt")), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->Mm_Original->lineCount(), qsizetype(sourceLines.size()),
                              30000);
    LineView* view = m_window->Mm_Original;
    const LineView* result = m_window->Mm_Original_Result;
    QVERIFY(view->lines()->bytes().isEmpty() && result->lines()->bytes().isEmpty());
    QCOMPARE(result->lineCount(), qsizetype(resultLines.size()));
    QCOMPARE(view->lineText(2999), sourceLines.last());
    QCOMPARE(result->lineText(2999), resultLines.last());
    QCOMPARE(viewLines(view), sourceLines);
    QCOMPARE(viewLines(result), resultLines);

    view->setFocus();
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(view->caret().line, qsizetype(2999));
    QCOMPARE(view->lastVisibleLine(), qsizetype(2999));
    view->selectAll();
    QCOMPARE(view->selectedText(), sourceLines.join('\n'));
}

QTEST_MAIN(TestRun)
#include "tst_run.moc"
