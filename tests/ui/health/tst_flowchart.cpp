/*
 * Runs a RunState under a clock the tests set, and compares the chart's counts and its sentence
 * with a table. fill() moves the clock and records three deliveries; each case then sets the clock
 * to its own moment and calls showFlow(), so the same deliveries are seen from different
 * distances. The clock override stays in force until the next one, so the order of the calls
 * decides which minute a delivery falls in.
 */
#include "ui/flowchart.h"

#include "conversion/runstate.h"
#include "platform/clock.h"

#include <QAccessible>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

using pq::RunState;
using Ages = std::map<int, qint64>; // non-zero counts by minutes before the clock's minute

// The alias also keeps the comma of the map type out of the macro, which would take it as a second
// argument.
Q_DECLARE_METATYPE(Ages)

namespace {

QDateTime at(int hour, int minute, int second) {
    return QDateTime(QDate(2024, 3, 5), QTime(hour, minute, second));
}

// Deliveries as the automatic run records them: at the clock's time, `lines` for `slot`.
void deliver(RunState& run, int slot, qint64 lines) {
    run.beginSite(slot, QStringLiteral("site"));
    run.delivered(lines, pq::localNow());
    run.finishSite(pq::localNow());
}

} // namespace

// The chart in the status bar: lines delivered per minute over the last hour, taken from
// the run's counts at the clock's time, and the same in words.
class TestFlowChart : public QObject {
    Q_OBJECT

private slots:
    // Runs after each data row too, so a clock set by one row does not stay for the next.
    void cleanup() { pq::setClockForTesting({}); }
    void countsPerMinute_data();
    void countsPerMinute();
    void describedForAssistiveTechnology();

private:
    // Site 0 gets 5 lines at 14:07:09 and 2 at 14:08:10, site 1 gets 3 at 14:07:59.
    void fill(RunState& run);
};

void TestFlowChart::fill(RunState& run) {
    pq::setClockForTesting([] { return at(14, 7, 9); });
    deliver(run, 0, 5);
    pq::setClockForTesting([] { return at(14, 7, 59); });
    deliver(run, 1, 3);
    // Counting goes by clock minute, not by elapsed time: this is 11 seconds after the delivery at
    // 14:07:59 yet in a new minute, while 14:07:09 and 14:07:59 share one.
    pq::setClockForTesting([] { return at(14, 8, 10); });
    deliver(run, 0, 2);
}

void TestFlowChart::countsPerMinute_data() {
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<int>("slot");
    QTest::addColumn<Ages>("counts");
    QTest::addColumn<QString>("text");

    QTest::newRow("one site, same minute")
        << at(14, 8, 30) << 0 << Ages{{0, 2}, {1, 5}}
        << QStringLiteral("동쪽: 이번 1분(14:08) 2줄, 최근 60분(13:09~14:08) 7줄");
    // Slot -1 adds up the sites: 5 + 3 lines at 14:07 make the 8 of age 1.
    QTest::newRow("all sites") << at(14, 8, 30) << -1 << Ages{{0, 2}, {1, 8}}
                               << QStringLiteral(
                                      "동쪽: 이번 1분(14:08) 2줄, 최근 60분(13:09~14:08) 10줄");
    QTest::newRow("the other site")
        << at(14, 8, 30) << 1 << Ages{{1, 3}}
        << QStringLiteral("동쪽: 이번 1분(14:08) 0줄, 최근 60분(13:09~14:08) 3줄");
    QTest::newRow("a quiet minute later")
        << at(14, 10, 0) << -1 << Ages{{2, 2}, {3, 8}}
        << QStringLiteral("동쪽: 이번 1분(14:10) 0줄, 최근 60분(13:11~14:10) 10줄");
    // 14:07 is now 59 minutes back, the oldest minute still counted. One second later, in the next
    // row, its 8 lines drop out and 10 becomes 2.
    QTest::newRow("last minute of the hour")
        << at(15, 6, 59) << -1 << Ages{{58, 2}, {59, 8}}
        << QStringLiteral("동쪽: 이번 1분(15:06) 0줄, 최근 60분(14:07~15:06) 10줄");
    QTest::newRow("the oldest minute has gone")
        << at(15, 7, 0) << -1 << Ages{{59, 2}}
        << QStringLiteral("동쪽: 이번 1분(15:07) 0줄, 최근 60분(14:08~15:07) 2줄");
    QTest::newRow("all gone") << at(16, 0, 0) << -1 << Ages{}
                              << QStringLiteral(
                                     "동쪽: 이번 1분(16:00) 0줄, 최근 60분(15:01~16:00) 0줄");
    QTest::newRow("a site never looked at")
        << at(14, 8, 30) << 7 << Ages{}
        << QStringLiteral("동쪽: 이번 1분(14:08) 0줄, 최근 60분(13:09~14:08) 0줄");
}

void TestFlowChart::countsPerMinute() {
    QFETCH(QDateTime, now);
    QFETCH(int, slot);
    QFETCH(Ages, counts);
    QFETCH(QString, text);
    QTemporaryDir dir;
    RunState run(dir.path() + QLatin1Char('/'));
    fill(run);
    // Has to come after fill(), which leaves the clock at 14:08:10.
    pq::setClockForTesting([now] { return now; });
    pq::FlowChart chart;
    chart.showFlow(run, slot, QStringLiteral("동쪽"));
    // The table gives ages, the chart a list with the oldest minute first: age 0 belongs in the
    // last entry, age 1 in the one before it.
    QList<qint64> expected(RunState::ChartMinutes, 0);
    for (const auto& [age, lines] : counts)
        expected[RunState::ChartMinutes - 1 - age] = lines;
    QCOMPARE(chart.counts(), expected);
    QCOMPARE(chart.accessibleDescription(), text);
    QCOMPARE(chart.toolTip(), text);
}

// Read through the accessibility interface, the chart names itself and gives the totals;
// a new cycle's deliveries show on the next redraw.
void TestFlowChart::describedForAssistiveTechnology() {
    QTemporaryDir dir;
    RunState run(dir.path() + QLatin1Char('/'));
    fill(run);
    pq::FlowChart chart;
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    chart.showFlow(run, -1, QStringLiteral("전체 현장"));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&chart);
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("분당 전달 줄 수"));
    QCOMPARE(iface->text(QAccessible::Description),
             QStringLiteral("전체 현장: 이번 1분(14:08) 2줄, 최근 60분(13:09~14:08) 10줄"));
    // The clock still stands at 14:08:10 from fill(), so the 40 lines join the 2 of that minute:
    // 42, and 50 over the hour.
    deliver(run, 1, 40);
    chart.showFlow(run, -1, QStringLiteral("전체 현장"));
    QCOMPARE(chart.counts().last(), 42);
    QCOMPARE(iface->text(QAccessible::Description),
             QStringLiteral("전체 현장: 이번 1분(14:08) 42줄, 최근 60분(13:09~14:08) 50줄"));
}

QTEST_MAIN(TestFlowChart)
#include "tst_flowchart.moc"
