#include "support/childprocess.h"
#include "support/sitecells.h"
#include "support/windowtest.h"

#include "conversion/runstate.h"
#include "platform/clock.h"
#include "sites/sitetable.h"
#include "ui/flowchart.h"
#include "ui/guard.h"
#include "ui/mainwindow.h"
#include "ui/sitehealth.h"

#include <QAccessible>
#include <QApplication>
#include <QStatusBar>
#include <QTextDocumentFragment>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace pq;
using pq::test::cellNamed;
using pq::test::Site;
using pq::test::writeFile;

Q_DECLARE_METATYPE(pq::NodeState)

namespace {

// Two source lines; sensor start 1 and count 1 keep fields 0 to 2 of each.
const QByteArray SourceBytes("a,t1,10,20\r\nb,t2,11,21\r\n");
const QString Failure = QStringLiteral("List index out of bounds (1)");

Site runSite(const QString& name, const QString& source, const QString& save1,
             bool autoRun = true) {
    return pq::test::site({.name = name,
                           .start = QStringLiteral("1"),
                           .count = QStringLiteral("1"),
                           .source = source,
                           .save1 = save1,
                           .autoRun = autoRun});
}

} // namespace

// Each node of the site list shows how its site stands in the automatic run, and the status
// bar draws the flow of lines; both follow the real cycles.
class TestSiteStates : public pq::test::WindowTest {
    Q_OBJECT

private slots:
    void initTestCase();

    void nodesTellTheirSitesState();
    void nodeNamesStayTheSiteNames();
    void chartFollowsTheSelectedSite();

private:
    // Working, failing, held by a writer, not in the run; the working one keeps its source.
    void storeFourSites();
    void cycle() {
        pq::guarded(m_window.get(), [&] { m_window->Timer1Timer(); });
    }
    void stopTheRun() {
        QTest::mouseClick(m_window->Btn_Start, Qt::LeftButton);
        QCOMPARE(m_window->Btn_Start->text(), QStringLiteral("멈춤"));
    }
    void verifyNode(int position, pq::NodeState expected);
};

void TestSiteStates::initTestCase() {
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
}

void TestSiteStates::storeFourSites() {
    storeSites(
        {{0, runSite(QStringLiteral("동쪽"), path("east.txt"), path("east-1.txt"))},
         {1, runSite(QStringLiteral("서쪽"), path("west.txt"), path("west-1.txt"))},
         {2, runSite(QStringLiteral("남쪽"), path("south.txt"), path("south-1.txt"))},
         {3, runSite(QStringLiteral("북쪽"), path("north.txt"), path("north-1.txt"), false)}});
    QVERIFY(writeFile(path("east.txt"), SourceBytes));
    QVERIFY(writeFile(path("west.txt"), QByteArray("x,y,1,2\r\nshort\r\n")));
    QVERIFY(writeFile(path("south.txt"), SourceBytes));
    QVERIFY(writeFile(path("north.txt"), SourceBytes));
}

// The node's picture, tooltip and accessible description all say what the run's state
// object holds for its site.
void TestSiteStates::verifyNode(int position, pq::NodeState expected) {
    QTreeWidgetItem* item = m_window->ProjectView->topLevelItem(position);
    QVERIFY(item);
    const QString words =
        nodeStateText(m_window->runState().site(position), _Deviceinfo[position].AutoStaut != 0);
    QCOMPARE(NodeState(item->data(0, NodeStateRole).toInt()), expected);
    QCOMPARE(item->icon(0).cacheKey(), nodeStateIcon(expected).cacheKey());
    QCOMPARE(pq::test::plainText(item->toolTip(0)), words);
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(m_window->ProjectView);
    QVERIFY(tree);
    QAccessibleInterface* cell = cellNamed(tree, item->text(0));
    QVERIFY2(cell, qPrintable(item->text(0)));
    QCOMPARE(cell->text(QAccessible::Description), words);
}

void TestSiteStates::nodesTellTheirSitesState() {
    storeFourSites();
    // A program that writes the third site's source and keeps it open.
    auto writer =
        std::make_unique<pq::test::LockHolder>(path("south.txt"), 0, pq::test::LockHolder::Writing);
    QVERIFY(writer->ok());
    openWindow();
    // The first cycles come from the timer, as they do for the operator.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(1).errorRepeats >= 2, 10000);
    stopTheRun();
    QVERIFY(pq::test::appendFile(path("east.txt"), QByteArray("c,t3,12,22\r\n")));
    cycle();

    verifyNode(0, NodeState::Delivering);
    verifyNode(1, NodeState::Failing);
    verifyNode(2, NodeState::Waiting);
    verifyNode(3, NodeState::NotInRun);

    const SiteState& east = m_window->runState().site(0);
    QCOMPARE(east.linesDelivered, 3);
    QCOMPARE(east.lastConversion, pq::test::fixedNow());
    QTreeWidgetItem* west = m_window->ProjectView->topLevelItem(1);
    const qint64 repeats = m_window->runState().site(1).errorRepeats;
    // Its error as the log holds it, with the number of looks in a row.
    QVERIFY(pq::test::plainText(west->toolTip(0))
                .endsWith(QStringLiteral("현재 오류 (%1회 연속): %2").arg(repeats).arg(Failure)));
    QVERIFY(pq::test::readFile(path("LogFile.Log")).startsWith(Failure.toUtf8() + " - "));
    QVERIFY(pq::test::plainText(m_window->ProjectView->topLevelItem(2)->toolTip(0))
                .contains(QStringLiteral("다른 프로그램이 원본 파일을 쓰는 중")));

    // One more cycle: the failing site's count grows on its node.
    cycle();
    verifyNode(1, NodeState::Failing);
    QVERIFY(pq::test::plainText(west->toolTip(0))
                .contains(QStringLiteral("(%1회 연속)").arg(repeats + 1)));

    // The writer closes the file, the short line is fixed: both deliver again.
    writer.reset();
    QVERIFY(writeFile(path("west.txt"), QByteArray("x,y,1,2\r\nz,w,3,4\r\n")));
    cycle();
    verifyNode(1, NodeState::Delivering);
    verifyNode(2, NodeState::Delivering);
    QVERIFY(!pq::test::plainText(west->toolTip(0)).contains(QStringLiteral("현재 오류")));
}

// The state goes beside the name, never into it: the name, the tree's name and the
// records keep what they were.
void TestSiteStates::nodeNamesStayTheSiteNames() {
    storeFourSites();
    openWindow();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(1).errorRepeats >= 1, 10000);
    stopTheRun();
    const QStringList names{QStringLiteral("동쪽"), QStringLiteral("서쪽"), QStringLiteral("남쪽"),
                            QStringLiteral("북쪽")};
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(m_window->ProjectView);
    for (int i = 0; i < names.size(); ++i) {
        QCOMPARE(m_window->ProjectView->topLevelItem(i)->text(0), names[i]);
        QVERIFY(cellNamed(tree, names[i]));
    }
    QCOMPARE(tree->text(QAccessible::Name), QStringLiteral("현장 목록"));
}

// The chart shows all sites together until a site is chosen, then that site alone.
void TestSiteStates::chartFollowsTheSelectedSite() {
    storeFourSites();
    openWindow();
    auto* chart = control<FlowChart>("FlowChart");
    QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(1).errorRepeats >= 1, 10000);
    stopTheRun();
    QVERIFY(pq::test::appendFile(path("east.txt"), QByteArray("c,t3,12,22\r\n")));
    cycle();
    // The chart sits at the right end of the status bar, beside the status text.
    QCOMPARE(chart->parentWidget(), m_window->StatusBar1);
    QVERIFY(chart->isVisible());
    QVERIFY(chart->x() > m_window->Lbl_Status->x());
    const qint64 all =
        m_window->runState().site(0).linesDelivered + m_window->runState().site(2).linesDelivered;
    QCOMPARE(chart->counts().last(), all);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(chart);
    QCOMPARE(iface->text(QAccessible::Description),
             flowText(chart->counts(), pq::localNow(), QStringLiteral("전체 현장")));

    selectNode(0);
    QTRY_COMPARE(chart->counts().last(), m_window->runState().site(0).linesDelivered);
    QCOMPARE(iface->text(QAccessible::Description),
             flowText(chart->counts(), pq::localNow(), QStringLiteral("동쪽")));
    selectNode(1);
    QTRY_COMPARE(chart->counts().last(), 0);
}

QTEST_MAIN(TestSiteStates)
#include "tst_sitestates.moc"
