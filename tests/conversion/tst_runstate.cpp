/*
 * Checks what is remembered about each site from one look to the next, and about each source
 * across restarts. A look runs from beginSite through the calls that report failures, deliveries
 * and the state of the source to finishSite, which settles the site's state and returns the lines
 * to log. Source progress is kept by source id and written to a file in the folder given to the
 * object, where a new object finds it again. Times and durations are passed in, so a minute or an
 * hour goes by without waiting.
 */
#include "conversion/runstate.h"
#include "support/files.h"

#include <QTemporaryDir>
#include <QTest>

using namespace pq;
using pq::test::readFile;

namespace {

// Nine seconds past a full minute, so the next minute begins 51 seconds after Start; the delivery
// test depends on that.
const QDateTime Start(QDate(2024, 3, 5), QTime(14, 7, 9));

// One step of a row: the site looked at, what happens there, and what finishSite must give back.
// The steps of a row share one RunState, so each expected result depends on those before it.
struct Look {
    int slot;
    int atSecond;          // after Start
    QStringList messages;  // what the site's conversion met
    QStringList logged;    // the lines written for it
    qint64 suppressed = 0; // occurrences not written
};

} // namespace

class TestRunState : public QObject {
    Q_OBJECT

private slots:
    void errorsAreLoggedByTheRepeatRule_data();
    void errorsAreLoggedByTheRepeatRule();
    void healthFollowsTheLastLook();
    void deliveriesAreCountedPerMinuteForAnHour();
    void progressOutlivesTheObject();
    void sourceNamesOutliveTheObjectWithTheirProgress();
    void removedSiteTakesItsStateWithIt();
    void countersOfASiteStartAtZeroAndAddUp();
    void cycleDurationsFallInTheirBuckets_data();
    void cycleDurationsFallInTheirBuckets();
};

void TestRunState::errorsAreLoggedByTheRepeatRule_data() {
    QTest::addColumn<QList<Look>>("looks");
    const QString a = QStringLiteral("List index out of bounds (2)");
    const QString b = QStringLiteral("Cannot write file \"/r/out.txt\". File not found");
    // This Korean line says that the site converts again after its last error came %1 times in a
    // row. The suffix in the rows below says how many times an error has been repeated.
    const QString back = QStringLiteral("현장 \"s0\" 변환 재개 (직전 오류 %1회 연속)");

    // The looks at 1 and 59 seconds are held back. The one at 60 is a full minute after the line
    // written at 0 and is the fourth with this error, hence the 4. The next line comes at 125, 65
    // seconds after the last, with a count of 6. The first clean look reports the recovery, the
    // second nothing.
    QTest::newRow("first, repeats within the minute, once a minute, recovery")
        << QList<Look>{{0, 0, {a}, {a}},
                       {0, 1, {a}, {}, 1},
                       {0, 59, {a}, {}, 1},
                       {0, 60, {a}, {a + QStringLiteral(" (4회 반복)")}},
                       {0, 61, {a}, {}, 1},
                       {0, 125, {a}, {a + QStringLiteral(" (6회 반복)")}},
                       {0, 126, {}, {back.arg(6)}},
                       {0, 127, {}, {}}};
    // Going from one error to another is not a recovery, so no such line appears. The first text
    // also counts as new when it comes back after the other.
    QTest::newRow("a changed text is logged at once")
        << QList<Look>{{0, 0, {a}, {a}}, {0, 1, {b}, {b}}, {0, 2, {a}, {a}}, {0, 3, {a}, {}, 1}};
    // The messages of a look are compared as a whole. Losing one of them makes a different error,
    // which is logged at once and counted from one again, so the recovery line says 1 and not 3.
    // What is held back is counted by message, hence the 2.
    QTest::newRow("two messages in one look are one error") << QList<Look>{
        {0, 0, {a, b}, {a, b}}, {0, 1, {a, b}, {}, 2}, {0, 2, {a}, {a}}, {0, 3, {}, {back.arg(1)}}};
    QTest::newRow("each site has its own error")
        << QList<Look>{{0, 0, {a}, {a}},
                       {1, 0, {a}, {a}},
                       {0, 1, {a}, {}, 1},
                       {1, 1, {}, {QStringLiteral("현장 \"s1\" 변환 재개 (직전 오류 1회 연속)")}}};
    // The second look is 90 seconds before the first. Testing just for "less than a minute since
    // the last line" would keep the error out of the log until the clock had caught up.
    QTest::newRow("the clock set back logs again")
        << QList<Look>{{0, 100, {a}, {a}}, {0, 10, {a}, {a + QStringLiteral(" (2회 반복)")}}};
}

void TestRunState::errorsAreLoggedByTheRepeatRule() {
    QFETCH(QList<Look>, looks);
    QTemporaryDir dir;
    RunState run(dir.path() + '/');
    for (const Look& look : looks) {
        // The name given here is the one that the recovery line quotes.
        run.beginSite(look.slot, QStringLiteral("s%1").arg(look.slot));
        QVERIFY(run.inSite());
        for (const QString& message : look.messages)
            run.failure(message);
        // -1 is no possible count, so finishSite has to store a value even when nothing was held
        // back.
        qint64 suppressed = -1;
        QCOMPARE(run.finishSite(Start.addSecs(look.atSecond), &suppressed), look.logged);
        QCOMPARE(suppressed, look.suppressed);
        QVERIFY(!run.inSite());
        // The error of a site is that of its last look, one message to a line, and empty after a
        // look without any.
        QCOMPARE(run.site(look.slot).error, look.messages.join('\n'));
    }
}

void TestRunState::healthFollowsTheLastLook() {
    QTemporaryDir dir;
    RunState run(dir.path() + '/');
    // A site can be asked for before its first look; it is then idle.
    QCOMPARE(healthOf(run.site(3)), SiteHealth::Idle);
    const quint64 before = run.site(3).revision;

    run.beginSite(3, QStringLiteral("s"));
    run.noteSourceMissing(true);
    run.finishSite(Start);
    QCOMPARE(healthOf(run.site(3)), SiteHealth::Waiting);
    QVERIFY(run.site(3).revision > before);

    run.beginSite(3, QStringLiteral("s"));
    run.noteSourceMissing(false);
    // A held source makes the site wait even though lines were delivered in the same look. Those
    // lines are counted all the same.
    run.noteSourceHeld(true);
    run.delivered(5, Start.addSecs(1));
    run.finishSite(Start.addSecs(1));
    QCOMPARE(healthOf(run.site(3)), SiteHealth::Waiting);
    QCOMPARE(run.site(3).linesDelivered, qint64(5));
    QCOMPARE(run.site(3).lastConversion, Start.addSecs(1));

    run.beginSite(3, QStringLiteral("s"));
    run.noteSourceHeld(false);
    run.failure(QStringLiteral("x"));
    run.finishSite(Start.addSecs(2));
    QCOMPARE(healthOf(run.site(3)), SiteHealth::Failing);

    run.beginSite(3, QStringLiteral("s"));
    // Read after beginSite, so the growth checked below has to come from finishSite.
    const quint64 failing = run.site(3).revision;
    // Nothing is reported in this look, not even a delivery. With the old error gone and neither
    // source flag set, that is enough for the site to count as delivering.
    run.finishSite(Start.addSecs(3));
    QCOMPARE(healthOf(run.site(3)), SiteHealth::Delivering);
    QVERIFY(run.site(3).revision > failing);
    // A look that changes nothing leaves the revision as it is: no node is redrawn for it.
    const quint64 settled = run.site(3).revision;
    run.beginSite(3, QStringLiteral("s"));
    run.noteSourceHeld(false);
    run.noteSourceMissing(false);
    run.finishSite(Start.addSecs(4));
    QCOMPARE(run.site(3).revision, settled);
}

void TestRunState::deliveriesAreCountedPerMinuteForAnHour() {
    QTemporaryDir dir;
    RunState run(dir.path() + '/');
    // One whole look, with the delivery and the end of the look at the same second.
    const auto deliver = [&](int slot, int atSecond, qint64 lines) {
        run.beginSite(slot, QString());
        run.delivered(lines, Start.addSecs(atSecond));
        run.finishSite(Start.addSecs(atSecond));
    };
    // Start is 14:07:09: seconds 0-50 fall in minute 14:07, 51-110 in 14:08.
    deliver(0, 0, 3);
    deliver(0, 50, 4);
    deliver(0, 51, 10);
    deliver(1, 52, 100);
    deliver(0, 3600, 1); // an hour later: 15:07:09

    const QDateTime now = Start.addSecs(3600);
    // The list runs from the oldest minute to the current one, so the last entry is 15:07 with its
    // one line.
    QList<qint64> site0(RunState::ChartMinutes, 0);
    site0[RunState::ChartMinutes - 1] = 1;
    site0[0] = 10; // 14:08 is the oldest minute shown; 14:07 is an hour old
    QCOMPARE(run.linesPerMinute(0, now), site0);
    QList<qint64> all = site0;
    // Slot -1 asks for all sites together: the 10 lines of site 0 and the 100 of site 1 both fall
    // in 14:08 and make 110.
    all[0] += 100;
    QCOMPARE(run.linesPerMinute(-1, now), all);
    // A site that was never looked at gives a full list of zeros, not a shorter one.
    QCOMPARE(run.linesPerMinute(2, now), QList<qint64>(RunState::ChartMinutes, 0));

    // The place of minute 14:07 now holds 15:07: asked for 14:07, it has nothing.
    QCOMPARE(run.linesPerMinute(0, Start.addSecs(51), 2), (QList<qint64>{0, 10}));
    // The total is 3 + 4 + 10 + 1 and still includes the 7 lines of 14:07 that the chart no longer
    // shows.
    QCOMPARE(run.site(0).linesDelivered, qint64(18));
}

void TestRunState::progressOutlivesTheObject() {
    QTemporaryDir dir;
    const QString folder = dir.path() + '/';
    {
        // The inner block ends the life of this object before the second one reads the folder.
        RunState run(folder);
        QCOMPARE(run.setConvertedBytes("1:2:3", 40), 0);
        QCOMPARE(run.setConvertedBytes("1:9:3", 7), 0);
        // Setting the progress to 0 takes the 7 back; an object created later must not find it
        // again.
        QCOMPARE(run.setConvertedBytes("1:9:3", 0), 0);
    }
    RunState again(folder);
    QCOMPARE(again.convertedBytes("1:2:3"), qint64(40));
    QCOMPARE(again.convertedBytes("1:9:3"), qint64(0));
    QCOMPARE(again.progressFilePath(), folder + "SourceProgress.dat");
}

// The name a source was read under is written with its progress, so that a restart can look
// for the file beside it; a name without progress, or whose progress is forgotten, is not. A
// source seen under the name with nothing converted is written with no bytes, once. Each
// progress line stays as older versions read it.
void TestRunState::sourceNamesOutliveTheObjectWithTheirProgress() {
    QTemporaryDir dir;
    const QString folder = dir.path() + '/';
    // The name has a blank and Korean letters in it, both of which must survive being written to
    // the file and read back.
    const QString name = QStringLiteral("/var/log/사이트 1/in.log");
    {
        RunState run(folder);
        run.noteSourceName("1:2:3", name, 90);
        // This source gets a name but no progress, so it must be missing from the list read back
        // at the end.
        run.noteSourceName("1:4:3", name, 10);
        run.noteSourceName("1:5:3", QStringLiteral("/other.log"), 12);
        run.noteSourceName("1:9:3", name, 50);
        QCOMPARE(run.setConvertedBytes("1:2:3", 40), 0);
        QCOMPARE(run.setConvertedBytes("1:5:3", 12), 0);
        QCOMPARE(run.setConvertedBytes("1:9:3", 7), 0);
        QCOMPARE(run.setConvertedBytes("1:9:3", 0), 0);
        // Seen under the name with nothing converted: kept with no bytes, written once.
        QCOMPARE(run.noteSeenSource("1:6:3", name, 30), 0);
        QCOMPARE(run.noteSeenSource("1:7:3", name, 20), 0);
        // The source was just recorded as seen with no bytes. Setting its progress to 0 removes
        // that record too, so it does not come back either.
        QCOMPARE(run.setConvertedBytes("1:7:3", 0), 0);
        // With the file gone, a write would show by creating it again. Neither call below may do
        // so: 1:6:3 is already recorded as seen, and 1:2:3 has progress. Their new sizes of 35 and
        // 95 are not taken over, as the sizes read back are 30 and 90.
        QVERIFY(QFile::remove(folder + "SourceProgress.dat"));
        QCOMPARE(run.noteSeenSource("1:6:3", name, 35), 0);
        QCOMPARE(run.noteSeenSource("1:2:3", name, 95), 0);
        QVERIFY(!QFile::exists(folder + "SourceProgress.dat"));
        // Real progress does write the file again, and with everything known, not just this
        // source: the object created below finds 1:2:3 and 1:6:3 in it as well.
        QCOMPARE(run.setConvertedBytes("1:5:3", 13), 0);
    }
    const QByteArray text = readFile(folder + "SourceProgress.dat");
    for (const QByteArray& line : text.split('\n')) {
        bool number = false;
        // A progress line is an id, a blank and a number, so whatever follows the first blank must
        // parse as a number. Other lines have to begin with "name ". The empty piece comes from
        // the break at the end.
        line.mid(line.indexOf(' ') + 1).toLongLong(&number);
        QVERIFY2(line.isEmpty() || number || line.startsWith("name "), line.constData());
    }
    RunState again(folder);
    const QList<RunState::Named> named = again.sourcesNamed(name);
    // Of the six sources noted, two are left under this name: 1:4:3 never had progress, 1:7:3 and
    // 1:9:3 were set back to 0, and 1:5:3 has another name.
    QCOMPARE(named.size(), 2);
    QCOMPARE(named[0].id, QByteArray("1:2:3"));
    QCOMPARE(named[0].converted, qint64(40));
    QCOMPARE(named[0].size, qint64(90));
    QCOMPARE(named[1].id, QByteArray("1:6:3"));
    QCOMPARE(named[1].converted, qint64(0));
    QCOMPARE(named[1].size, qint64(30));
    QCOMPARE(again.sourcesNamed(QStringLiteral("/other.log")).size(), 1);
    QCOMPARE(again.convertedBytes("1:5:3"), qint64(13));
}

void TestRunState::removedSiteTakesItsStateWithIt() {
    QTemporaryDir dir;
    RunState run(dir.path() + '/');
    for (int slot : {0, 1, 2}) {
        run.beginSite(slot, QString());
        run.delivered(slot + 1, Start);
        run.finishSite(Start);
    }
    // Sites are known by their slot, so the ones behind a removed site move down by one. The 3
    // lines of slot 2 are now found at slot 1, and slot 2 reads as never visited.
    run.removeSite(1);
    QCOMPARE(run.site(0).linesDelivered, qint64(1));
    QCOMPARE(run.site(1).linesDelivered, qint64(3));
    QVERIFY(!run.site(2).visited);
}

// What the monitoring endpoint counts: every delivery with its lines and source bytes, every
// error message (also the repeats the log leaves out); a look without lines is no conversion.
void TestRunState::countersOfASiteStartAtZeroAndAddUp() {
    QTemporaryDir dir;
    RunState run(dir.path() + '/');
    const SiteState& site = run.site(4);
    QCOMPARE(site.bytesConverted, qint64(0));
    QCOMPARE(site.conversions, qint64(0));
    QCOMPARE(site.errors, qint64(0));

    // delivered is called even with 0 lines, so a look that found nothing new takes the same path
    // and must not count as a conversion.
    const auto look = [&](qint64 lines, qint64 bytes, const QStringList& messages, int second) {
        run.beginSite(4, QStringLiteral("s"));
        run.delivered(lines, Start.addSecs(second), bytes);
        for (const QString& message : messages)
            run.failure(message);
        run.finishSite(Start.addSecs(second));
    };
    look(3, 120, {}, 0);
    look(0, 0, {}, 1); // nothing new
    look(2, 75, {}, 2);
    const QString a = QStringLiteral("List index out of bounds (2)");
    look(0, 0, {a}, 3);
    look(0, 0, {a}, 4); // not logged again, but counted
    look(0, 0, {a, QStringLiteral("Cannot write file")}, 5);

    // The sums are 3 + 2 lines and 120 + 75 bytes from two conversions. The three failing looks
    // bring 1 + 1 + 2 messages, so the errors are 4.
    QCOMPARE(run.site(4).linesDelivered, qint64(5));
    QCOMPARE(run.site(4).bytesConverted, qint64(195));
    QCOMPARE(run.site(4).conversions, qint64(2));
    QCOMPARE(run.site(4).errors, qint64(4));
    QCOMPARE(run.site(3).conversions, qint64(0)); // its neighbour untouched
}

void TestRunState::cycleDurationsFallInTheirBuckets_data() {
    QTest::addColumn<qint64>("nanoseconds");
    QTest::addColumn<int>("bucket"); // index into DurationHistogram::counts
    QTest::newRow("nothing") << qint64(0) << 0;
    QTest::newRow("below the first bound") << qint64(400'000) << 0;
    // A bound is the upper end of its bucket and belongs to it: one nanosecond more and the
    // duration moves to the next.
    QTest::newRow("exactly a bound belongs to it") << qint64(1'000'000) << 0;
    QTest::newRow("just above a bound") << qint64(1'000'001) << 1;
    QTest::newRow("a second") << qint64(1'000'000'000) << 9;
    QTest::newRow("1.2 s") << qint64(1'200'000'000) << 10;
    // The last bucket has no upper bound and takes whatever is longer than the last one.
    QTest::newRow("above the last bound") << qint64(7'000'000'000) << 12;
}

void TestRunState::cycleDurationsFallInTheirBuckets() {
    QFETCH(qint64, nanoseconds);
    QFETCH(int, bucket);
    QTemporaryDir dir;
    RunState run(dir.path() + '/');
    QCOMPARE(run.cycles(), qint64(0));
    // The first duration goes to cycleTimes and the second to syncTimes. Two equal cycles are
    // counted, so the sums must add up and not just keep the latest value.
    run.cycleDone(nanoseconds, nanoseconds / 2);
    run.cycleDone(nanoseconds, nanoseconds / 2);
    QCOMPARE(run.cycles(), qint64(2));
    const DurationHistogram& h = run.cycleTimes();
    QCOMPARE(h.count, qint64(2));
    // Each duration is counted in one bucket alone, not also in the larger ones, so the others
    // must stay at zero.
    for (int i = 0; i < int(h.counts.size()); ++i)
        QCOMPARE(h.counts[size_t(i)], i == bucket ? qint64(2) : qint64(0));
    QCOMPARE(h.sumSeconds, 2 * double(nanoseconds) / 1e9);
    QCOMPARE(run.syncTimes().count, qint64(2));
    // The halving is done on whole nanoseconds here too, to lose the same remainder: 1'000'001
    // gives 500'000 each time.
    QCOMPARE(run.syncTimes().sumSeconds, 2 * double(nanoseconds / 2) / 1e9);
}

QTEST_MAIN(TestRunState)
#include "tst_runstate.moc"
