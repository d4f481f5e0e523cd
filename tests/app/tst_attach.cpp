// A window attached to the copy that runs a data folder: the real program runs the folder in
// a process of its own, as the service does (offscreen, --data-dir), and the real window of
// this process attaches to it through the channel, as a copy started from the menu does.

#include "support/childprocess.h"
#include "support/programrun.h"
#include "support/sitecells.h"
#include "support/windowtest.h"

#include "remote/channel.h"
#include "sites/sitetable.h"
#include "ui/dialogs.h"
#include "ui/flowchart.h"
#include "ui/mainwindow.h"
#include "ui/sitehealth.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTextDocumentFragment>
#include <QTreeWidget>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace pq;
using pq::test::appendFile;
using pq::test::cellNamed;
using pq::test::ProgramRun;
using pq::test::readFile;
using pq::test::Site;
using pq::test::writeFile;

namespace {

const QString Program = QStringLiteral(PQ_PROGRAM);
const QByteArray SourceBytes("a,t1,10,20\r\nb,t2,11,21\r\n");
const QByteArray ResultBytes("a,t1,10\r\nb,t2,11\r\n");
const QString Failure = QStringLiteral("List index out of bounds (1)");

} // namespace

class TestAttach : public pq::test::WindowTest {
    Q_OBJECT

public:
    // A box that no test answered fails the test instead of waiting.
    TestAttach() : WindowTest(true) {}

private slots:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Tavrenkolisk")); }
    void init();
    void cleanup();

    void windowShowsTheRunningCopysSites();
    void runButtonAndConvertAskTheCopy();
    void siteAddedInTheWindowIsConvertedWithoutAStop();
    void saveOverAListChangedUnderTheEditAsks();
    void malformedRequestsAreLoggedAndDropped();
    void windowAttachesAgainToTheNextCopy();
    void listThatChangesWhileABoxIsOpenWaitsForIt();

private:
    Site runSite(const QString& name, const QString& stem, bool autoRun = true) {
        return pq::test::site({.name = name,
                               .start = QStringLiteral("1"),
                               .count = QStringLiteral("1"),
                               .source = path(stem + ".txt"),
                               .save1 = path(stem + "-1.txt"),
                               .save2 = path(stem + "-2.txt"),
                               .autoRun = autoRun});
    }
    // The running copy for the test's folder, and this process's window attached to it.
    void startCopy();
    void attachWindow();
    void verifyNode(int position, NodeState expected);
    void log(const QString& what) { qInfo("%s", qPrintable(what)); }

    std::unique_ptr<ProgramRun> m_copy;
    std::unique_ptr<remote::ControlClient> m_client;
};

void TestAttach::init() {
    QVERIFY(setUpWindowTest());
    // The copy's chart counts minutes of the real clock; so does this window's.
    setClockForTesting({});
}

void TestAttach::cleanup() {
    m_window.reset();
    m_client.reset();
    if (m_copy)
        QVERIFY(m_copy->stopWith(SIGTERM));
    m_copy.reset();
    tearDownWindowTest();
}

void TestAttach::startCopy() {
    m_copy = std::make_unique<ProgramRun>(Program);
    QVERIFY(m_copy->start({"--data-dir", m_dir->path()}));
    // It listens once it holds the folder; until then there is nothing to attach to.
    m_client = std::make_unique<remote::ControlClient>();
    QString error;
    QTRY_VERIFY_WITH_TIMEOUT(m_client->connectTo(exeFolder(), 500, &error), 30000);
}

void TestAttach::attachWindow() {
    openWindow([this](TFmMorvanta& window) { window.attachTo(m_client.get()); });
    QVERIFY(m_window->isAttached());
}

// What a node shows is what the copy's state says, in picture, tooltip and accessible
// description alike.
void TestAttach::verifyNode(int position, NodeState expected) {
    QTreeWidgetItem* item = m_window->ProjectView->topLevelItem(position);
    QVERIFY(item);
    QTRY_COMPARE_WITH_TIMEOUT(NodeState(item->data(0, NodeStateRole).toInt()), expected, 30000);
    const QString words =
        nodeStateText(m_window->runState().site(position), _Deviceinfo[position].AutoStaut != 0);
    QCOMPARE(item->icon(0).cacheKey(), nodeStateIcon(expected).cacheKey());
    QCOMPARE(pq::test::plainText(item->toolTip(0)), words);
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(m_window->ProjectView);
    QAccessibleInterface* cell = cellNamed(tree, item->text(0));
    QVERIFY2(cell, qPrintable(item->text(0)));
    QCOMPARE(cell->text(QAccessible::Description), words);
}

void TestAttach::windowShowsTheRunningCopysSites() {
    storeSites({{0, runSite(QStringLiteral("동쪽"), "east")},
                {1, runSite(QStringLiteral("서쪽"), "west")},
                {2, runSite(QStringLiteral("남쪽"), "south")},
                {3, runSite(QStringLiteral("북쪽"), "north", false)}});
    QVERIFY(writeFile(path("east.txt"), SourceBytes));
    QVERIFY(writeFile(path("west.txt"), QByteArray("x,y,1,2\r\nshort\r\n")));
    QVERIFY(writeFile(path("south.txt"), SourceBytes));
    QVERIFY(writeFile(path("north.txt"), SourceBytes));
    // A logger that keeps the third site's source open.
    pq::test::HeldWriter writer(path("south.txt"));
    QVERIFY(writer.ok());
    startCopy();
    attachWindow();

    QTRY_COMPARE_WITH_TIMEOUT(m_window->ProjectView->topLevelItemCount(), 4, 30000);
    QCOMPARE(m_window->ProjectView->topLevelItem(1)->text(0), QStringLiteral("서쪽"));
    verifyNode(0, NodeState::Delivering);
    verifyNode(1, NodeState::Failing);
    verifyNode(2, NodeState::Waiting);
    verifyNode(3, NodeState::NotInRun);
    QTreeWidgetItem* west = m_window->ProjectView->topLevelItem(1);
    QVERIFY(pq::test::plainText(west->toolTip(0)).contains(Failure));
    // The count of the failing site's looks grows with the copy's cycles.
    const qint64 repeats = m_window->runState().site(1).errorRepeats;
    QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(1).errorRepeats > repeats + 1, 30000);
    QVERIFY(pq::test::plainText(m_window->ProjectView->topLevelItem(2)->toolTip(0))
                .contains(QStringLiteral("다른 프로그램이 원본 파일을 쓰는 중")));

    // The status bar says what it shows, then the copy's own status.
    const QString attached =
        QStringLiteral("실행 중인 서비스 (프로세스 %1)에 연결됨").arg(m_copy->pid());
    QTRY_VERIFY_WITH_TIMEOUT(m_window->statusText().startsWith(attached + " | "), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->statusText().contains(Failure), 30000);
    QCOMPARE(m_window->Btn_Start->text(), QStringLiteral("실행중"));

    // The chart: the lines the copy delivered in the hour, all sites together (the minute
    // may have turned since).
    auto* chart = control<FlowChart>("FlowChart");
    const auto hour = [chart] {
        qint64 sum = 0;
        for (const qint64 n : chart->counts())
            sum += n;
        return sum;
    };
    QTRY_COMPARE_WITH_TIMEOUT(hour(), qint64(4), 30000);

    // The window converts nothing of its own: each line reached the result files once, by
    // the copy.
    QVERIFY(!m_window->Timer1->isActive());
    QCOMPARE(readFile(path("east-1.txt")), ResultBytes);
    QCOMPARE(readFile(path("east-2.txt")), ResultBytes);
    QVERIFY(writer.write("c,t3,12,22\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("south-2.txt")),
                              ResultBytes + QByteArray("c,t3,12\r\n"), 30000);

    // Closing the window leaves the copy as it was: it converts on.
    m_window.reset();
    m_client.reset();
    QVERIFY(appendFile(path("east.txt"), "c,t3,12,22\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("east-2.txt")), ResultBytes + "c,t3,12\r\n", 30000);
    QCOMPARE(m_copy->process().state(), QProcess::Running);
}

// The run button and "변환" are requests to the copy; the caption follows the copy.
void TestAttach::runButtonAndConvertAskTheCopy() {
    storeSites({{0, runSite(QStringLiteral("a"), "a")}});
    QVERIFY(writeFile(path("a.txt"), SourceBytes));
    startCopy();
    attachWindow();
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("a-2.txt")), ResultBytes, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->ProjectView->topLevelItemCount(), 1, 30000);

    QTest::mouseClick(m_window->Btn_Start, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->Btn_Start->text(), QStringLiteral("멈춤"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->statusText().contains(QStringLiteral("멈춤")), 30000);

    // Stopped: only "변환" converts what is added.
    QVERIFY(appendFile(path("a.txt"), "c,t3,12,22\r\n"));
    selectNode(0);
    QTest::mouseClick(m_window->Btn_Change, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("a-2.txt")).count("\r\n"), 5, 30000);
    // By hand the whole source is converted, as "변환" always does.
    QCOMPARE(readFile(path("a-1.txt")), ResultBytes + ResultBytes + "c,t3,12\r\n");
    QCOMPARE(m_window->Btn_Start->text(), QStringLiteral("멈춤"));

    QTest::mouseClick(m_window->Btn_Start, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->Btn_Start->text(), QStringLiteral("실행중"), 30000);
    QVERIFY(appendFile(path("a.txt"), "d,t4,13,23\r\n"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(path("a-2.txt")).endsWith("c,t3,12\r\nd,t4,13\r\n"), 30000);
    QVERIFY(boxes::shownBoxes().isEmpty());
}

// A site added and saved in the window is run by the copy without a stop, while a logger
// goes on writing another site's source: its every line reaches both files once, in order.
void TestAttach::siteAddedInTheWindowIsConvertedWithoutAStop() {
    storeSites({{0, runSite(QStringLiteral("a"), "a")}});
    startCopy();
    constexpr int Lines = 400;
    QProcess writer;
    writer.start("bash", {"-c", QStringLiteral("for i in $(seq 1 %1); do echo \"$i,t,1,2\" "
                                               ">>'%2'; sleep 0.01; done")
                                    .arg(Lines)
                                    .arg(path("a.txt"))});
    QVERIFY(writer.waitForStarted());
    attachWindow();
    QTRY_COMPARE_WITH_TIMEOUT(m_window->ProjectView->topLevelItemCount(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!readFile(path("a-2.txt")).isEmpty(), 30000);

    QVERIFY(writeFile(path("b.txt"), SourceBytes));
    m_window->ED_FileName->setText(QStringLiteral("b"));
    QTest::mouseClick(m_window->Btn_ListAdd, Qt::LeftButton);
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 2);
    selectNode(1);
    // The copy reads the list with the new site while the operator types its settings.
    m_window->ED_Index->setText(QStringLiteral("1"));
    m_window->Ed_StartNo->setText(QStringLiteral("1"));
    m_window->Ed_Count->setText(QStringLiteral("1"));
    m_window->ED_InitValue_Setting_PathChangeSave->setText(path("b.txt"));
    m_window->ED_InitValue_Setting_PathSave1->setText(path("b-1.txt"));
    m_window->ED_InitValue_Setting_PathSave2->setText(path("b-2.txt"));
    m_window->CB_Auto->setChecked(true);
    QElapsedTimer sinceSave;
    sinceSave.start();
    QTest::mouseClick(m_window->Btn_DetailSave, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("b-2.txt")), ResultBytes, 30000);
    log(QStringLiteral("site added in the window converted %1 ms after the save")
            .arg(sinceSave.elapsed()));
    QVERIFY2(writer.state() == QProcess::Running, "the writer ended before the change was seen");
    // The window shows the list as the copy now runs it.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(1).linesDelivered == 2, 30000);
    QCOMPARE(m_window->ProjectView->topLevelItem(1)->text(0), QStringLiteral("b"));

    QVERIFY(writer.waitForFinished(120000));
    QByteArray expected;
    for (int i = 1; i <= Lines; ++i)
        expected += QByteArray::number(i) + ",t,1\r\n";
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("a-2.txt")), expected, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("a-1.txt")), expected, 30000);
    QVERIFY(readFile(path("LogFile.Log")).contains("reloaded: 2 sites"));
    QCOMPARE(readFile(path("b-1.txt")), ResultBytes);
}

// Another window saved while this one had an edit open: saving the edit asks first. "No"
// keeps the other window's list; "yes" writes the edit over it.
void TestAttach::saveOverAListChangedUnderTheEditAsks() {
    storeSites({{0, runSite(QStringLiteral("a"), "a")}, {1, runSite(QStringLiteral("b"), "b")}});
    startCopy();
    attachWindow();
    QTRY_COMPARE_WITH_TIMEOUT(m_window->ProjectView->topLevelItemCount(), 2, 30000);
    selectNode(0);
    m_window->Ed_Count->setText(QStringLiteral("2"));

    // The other window: it writes the file and asks the copy to read it.
    const QByteArray other = pq::test::settingsImage(
        {{0, runSite(QStringLiteral("a"), "a")}, {1, runSite(QStringLiteral("c"), "c")}});
    QVERIFY(writeFile(settingsPath(), other));
    remote::ControlClient otherWindow;
    QString error;
    QVERIFY2(otherWindow.connectTo(exeFolder(), 5000, &error), qPrintable(error));
    otherWindow.send(remote::ReloadSettings{});
    QTRY_COMPARE_WITH_TIMEOUT(m_window->ProjectView->topLevelItem(1)->text(0), QStringLiteral("c"),
                              30000);
    // The edit is still in the panel.
    QCOMPARE(m_window->Ed_Count->text(), QStringLiteral("2"));
    QCOMPARE(_Selected_index, 0);

    boxes::setNextAnswer(false);
    QTest::mouseClick(m_window->Btn_DetailSave, Qt::LeftButton);
    QCOMPARE(boxes::shownBoxes().size(), 1);
    QVERIFY(boxes::shownBoxes()[0].text.contains(QStringLiteral("덮어쓰시겠습니까")));
    QCOMPARE(readFile(settingsPath()), other);
    QCOMPARE(m_window->Ed_Count->text(), QStringLiteral("1")); // the site as the list has it

    m_window->Ed_Count->setText(QStringLiteral("2"));
    QTest::mouseClick(m_window->Btn_DetailSave, Qt::LeftButton);
    QCOMPARE(boxes::shownBoxes().size(), 1); // the edit started on the list it writes
    QTRY_VERIFY_WITH_TIMEOUT(readFile(settingsPath()) != other, 30000);
    QCOMPARE(FieldToText(_Deviceinfo[0].SensorCount), QStringLiteral("2"));
    QCOMPARE(FieldToText(_Deviceinfo[1].Name), QStringLiteral("c")); // the other's change kept

    // Saved by the other window again, and not yet seen here: an add asks as well.
    QVERIFY(writeFile(settingsPath(), other));
    boxes::clearShown();
    boxes::setNextAnswer(false);
    m_window->ED_FileName->setText(QStringLiteral("d"));
    QTest::mouseClick(m_window->Btn_ListAdd, Qt::LeftButton);
    QCOMPARE(boxes::shownBoxes().size(), 1);
    QCOMPARE(readFile(settingsPath()), other);
}

// Whatever a peer sends, the copy goes on: a bad message is logged once and dropped.
void TestAttach::malformedRequestsAreLoggedAndDropped() {
    storeSites({{0, runSite(QStringLiteral("a"), "a")}});
    QVERIFY(writeFile(path("a.txt"), SourceBytes));
    startCopy();
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("a-2.txt")), ResultBytes, 30000);
    QLocalSocket raw;
    raw.connectToServer(remote::socketPathFor(exeFolder()));
    QVERIFY(raw.waitForConnected(5000));
    raw.write("not json\n{\"type\":\"format\"}\n" + QByteArray(200000, 'x') + "\n");
    raw.write("{\"type\":\"convert\",\"slot\":0,\"name\":\"elsewhere\"}\n");
    QVERIFY(raw.waitForBytesWritten(5000));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(path("LogFile.Log")).contains("elsewhere"), 30000);
    raw.disconnectFromServer();
    const auto logged = [&] { return readFile(path("LogFile.Log")); };
    QTRY_VERIFY_WITH_TIMEOUT(logged().contains("not JSON"), 30000);
    // The first bad message is told with its reason; the others only counted.
    QVERIFY2(!logged().contains("format"), logged().constData());
    QVERIFY(appendFile(path("a.txt"), "c,t3,12,22\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("a-2.txt")), ResultBytes + "c,t3,12\r\n", 30000);
    QCOMPARE(m_copy->process().state(), QProcess::Running);
}

// The service is restarted: the window says it lost the copy, then shows the next one.
void TestAttach::windowAttachesAgainToTheNextCopy() {
    storeSites({{0, runSite(QStringLiteral("a"), "a")}});
    startCopy();
    attachWindow();
    QTRY_COMPARE_WITH_TIMEOUT(m_window->ProjectView->topLevelItemCount(), 1, 30000);
    QVERIFY(m_copy->stopWith(SIGTERM));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->statusText().contains(QStringLiteral("연결이 끊어짐")),
                             30000);

    // The next copy runs another list.
    QVERIFY(writeFile(settingsPath(),
                      pq::test::settingsImage({{0, runSite("a", "a")}, {1, runSite("b", "b")}})));
    ProgramRun next(Program);
    QVERIFY(next.start({"--data-dir", m_dir->path()}));
    const QString attached =
        QStringLiteral("실행 중인 서비스 (프로세스 %1)에 연결됨").arg(next.pid());
    QTRY_VERIFY_WITH_TIMEOUT(m_window->statusText().startsWith(attached), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->ProjectView->topLevelItemCount(), 2, 30000);
    m_window.reset();
    QVERIFY(next.stopWith(SIGTERM));
    m_copy.reset();
}

// The delete confirmation holds a node across its loop; the copy's new list, saved by another
// window meanwhile, waits until it is closed, and the delete then asks before it writes.
void TestAttach::listThatChangesWhileABoxIsOpenWaitsForIt() {
    stopGuardingBoxes();
    storeSites({{0, runSite(QStringLiteral("a"), "a")}, {1, runSite(QStringLiteral("b"), "b")}});
    startCopy();
    attachWindow();
    QTRY_COMPARE_WITH_TIMEOUT(m_window->ProjectView->topLevelItemCount(), 2, 30000);
    selectNode(1);
    const QByteArray other = pq::test::settingsImage({{0, runSite(QStringLiteral("a"), "a")},
                                                      {1, runSite(QStringLiteral("b"), "b")},
                                                      {2, runSite(QStringLiteral("c"), "c")}});
    remote::ControlClient otherWindow;
    QString error;
    QVERIFY2(otherWindow.connectTo(exeFolder(), 5000, &error), qPrintable(error));
    const quint64 revision = m_window->listRevision();
    QStringList asked;
    int nodesWhileOpen = -1;
    QPointer<QMessageBox> answered;
    QSignalSpy updates(m_client.get(), &remote::ControlClient::updateReceived);
    int updatesAfterReload = -1;
    quint64 revisionWhileOpen = 0;
    pq::test::ModalWatch watch([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box || box == answered) // a box answered a moment ago may still be on its way
            return false;
        if (asked.isEmpty()) {
            // The other window saves while this box is open; the copy reads it.
            if (readFile(settingsPath()) != other) {
                writeFile(settingsPath(), other);
                otherWindow.send(remote::ReloadSettings{});
            }
            if (!readFile(path("LogFile.Log")).contains("reloaded: 3 sites"))
                return false;
            // Two updates more and the new list has surely come, while the box is open.
            if (updatesAfterReload < 0)
                updatesAfterReload = int(updates.count());
            if (updates.count() < updatesAfterReload + 2)
                return false;
            nodesWhileOpen = m_window->ProjectView->topLevelItemCount();
            revisionWhileOpen = m_window->listRevision();
        }
        asked << box->text();
        answered = box;
        // Yes to the delete, no to writing over the other window's list.
        QTest::keyClick(box, asked.size() == 1 ? Qt::Key_Y : Qt::Key_N);
        return asked.size() == 2;
    });
    QTest::mouseClick(m_window->Btn_Selected_Delete, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(watch.finished(), 30000);
    QCOMPARE(nodesWhileOpen, 2);
    QCOMPARE(revisionWhileOpen, revision);
    QCOMPARE(asked.size(), 2);
    QVERIFY(asked[1].contains(QStringLiteral("덮어쓰시겠습니까")));
    QCOMPARE(readFile(settingsPath()), other);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->listRevision() > revision, 30000);
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 3);
    QCOMPARE(m_window->ProjectView->topLevelItem(2)->text(0), QStringLiteral("c"));
}

QTEST_MAIN(TestAttach)
#include "tst_attach.moc"
