/*
 * Checks the metrics text that exposition() builds from a RunFigures, and the step before it, in
 * which figuresOf() builds those figures from a RunState and the site table. Tests of the text
 * fill a RunFigures by hand, render it with one fixed ProgramFacts, and look for whole sample
 * lines, so label order and number formatting count as much as the values. One test goes through
 * the global site table instead and has to put it back. The last one pipes the text to promtool,
 * and is skipped where that is not installed.
 */
#include "metrics/exposition.h"
#include "metrics/runfigures.h"

#include "sites/sitetable.h"
#include "support/sitefixture.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace pq;

namespace {

// The start time is in milliseconds and ends in 250, so the seconds served must keep their
// fraction: 1700000000.25.
const ProgramFacts Program{"2.3", 1'700'000'000'250};

// Fields not set here keep their defaults. The tests count on these being served as 0, and on a
// site without a conversion time getting no timestamp line.
RunFigures::Site site(int slot, const QString& name, RunFigures::State state) {
    RunFigures::Site s;
    s.slot = slot;
    s.name = name;
    s.state = state;
    return s;
}

// The sample lines of the text (no comments), for lookups.
QList<QByteArray> samples(const QByteArray& text) {
    QList<QByteArray> lines;
    for (const QByteArray& line : text.split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            lines.append(line);
    return lines;
}

} // namespace

class TestExposition : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this with the slot of the same name without _data and runs that slot once per
    // row.
    void labelValuesAreEscaped_data();
    void labelValuesAreEscaped();
    void everySiteHasItsFiguresAndOneCurrentState();
    void histogramsAreCumulative();
    void beforeTheFirstCycleEveryCounterIsZero();
    void figuresFollowTheSiteTableAndTheRun();
    void promtoolAcceptsTheText();
};

void TestExposition::labelValuesAreEscaped_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("escaped");
    QTest::newRow("plain") << QStringLiteral("site 1") << QByteArray("site 1");
    QTest::newRow("backslash") << QStringLiteral("C:\\data") << QByteArray("C:\\\\data");
    QTest::newRow("double quote") << QStringLiteral("the \"A\" line")
                                  << QByteArray("the \\\"A\\\" line");
    QTest::newRow("line feed") << QStringLiteral("a\nb") << QByteArray("a\\nb");
    // The text format escapes only backslash, double quote and line feed in label values, so a
    // carriage return passes through as it is.
    QTest::newRow("carriage return stays") << QStringLiteral("a\rb") << QByteArray("a\rb");
    QTest::newRow("Korean as UTF-8")
        << QStringLiteral("현장") << QByteArray("\xED\x98\x84\xEC\x9E\xA5");
    // Catches a wrong order of replacement: were backslashes doubled last, those just added for
    // the quote and the line feed would be doubled too. The four characters must become eight.
    QTest::newRow("all at once") << QStringLiteral("\\\"\n\\") << QByteArray("\\\\\\\"\\n\\\\");
}

void TestExposition::labelValuesAreEscaped() {
    QFETCH(QString, value);
    QFETCH(QByteArray, escaped);
    QCOMPARE(escapedLabelValue(value), escaped);
}

void TestExposition::everySiteHasItsFiguresAndOneCurrentState() {
    RunFigures figures;
    auto a = site(0, QStringLiteral("가 \"1\""), RunFigures::State::Delivering);
    a.linesDelivered = 12;
    a.bytesConverted = 480;
    a.conversions = 3;
    a.lastConversionMs = 1'700'000'123'500;
    // Slot 7 at list position 1 shows that the slot label comes from the site's own number and not
    // from its place in the list.
    auto b = site(7, QStringLiteral("b"), RunFigures::State::Waiting);
    b.sourceHeld = true;
    b.errors = 2;
    figures.sites = {a, b};
    figures.cycles = 9;
    const QList<QByteArray> lines = samples(exposition(figures, Program));
    const QByteArray la = "{site=\"\xEA\xB0\x80 \\\"1\\\"\",slot=\"0\"}";
    const QByteArray lb = "{site=\"b\",slot=\"7\"}";
    // A match needs the whole line, value included. Entries without a label part are wrapped in
    // QByteArray because all elements of the braced list must have one type.
    for (const QByteArray& expected : {
             "pquellisardo_site_lines_delivered_total" + la + " 12",
             "pquellisardo_site_lines_delivered_total" + lb + " 0",
             "pquellisardo_site_source_bytes_converted_total" + la + " 480",
             "pquellisardo_site_conversions_total" + la + " 3",
             "pquellisardo_site_errors_total" + la + " 0",
             "pquellisardo_site_errors_total" + lb + " 2",
             "pquellisardo_site_last_conversion_timestamp_seconds" + la + " 1700000123.5",
             "pquellisardo_site_source_held" + la + " 0",
             "pquellisardo_site_source_held" + lb + " 1",
             QByteArray("pquellisardo_cycles_total 9"),
             QByteArray("pquellisardo_start_time_seconds 1700000000.25"),
             QByteArray("pquellisardo_build_info{version=\"2.3\"} 1"),
         })
        QVERIFY2(lines.contains(expected), expected.constData());
    // A site that never delivered has no time of a last conversion.
    for (const QByteArray& line : lines)
        QVERIFY2(!line.startsWith("pquellisardo_site_last_conversion_timestamp_seconds" + lb),
                 line.constData());

    // One series per state and site, exactly one of them 1.
    for (const QByteArray& labels : {la, lb}) {
        int ones = 0;
        int series = 0;
        for (const QByteArray& line : lines) {
            // chopped(1) drops the closing brace, since the state label follows the other two
            // inside the same braces: {site="b",slot="7",state=...
            if (!line.startsWith("pquellisardo_site_state" + labels.chopped(1) + ",state="))
                continue;
            ++series;
            // The space keeps a value that merely ends in the digit 1, such as 11, from counting
            // as 1.
            if (line.endsWith(" 1")) {
                ++ones;
                QVERIFY2(line.contains(labels == la ? "state=\"delivering\"" : "state=\"waiting\""),
                         line.constData());
            }
        }
        // One series for each of Delivering, Waiting, Failing, NotLookedAt and NotInRun; a new
        // state changes this number.
        QCOMPARE(series, 5);
        QCOMPARE(ones, 1);
    }
}

void TestExposition::histogramsAreCumulative() {
    RunFigures figures;
    // Nanoseconds: 0.5 ms, twice 3 ms, 800 ms and 9 s. Each bucket counts every time up to its
    // bound, so 0.005 holds 1 + 2 = 3, 1 holds 4, and the 9 s appear only in +Inf. The sum is
    // 0.0005 + 0.006 + 0.8 + 9 = 9.8065 s.
    for (qint64 ns : {500'000LL, 3'000'000LL, 3'000'000LL, 800'000'000LL, 9'000'000'000LL})
        figures.cycleTimes.add(ns);
    const QList<QByteArray> lines = samples(exposition(figures, Program));
    const QByteArray name = "pquellisardo_cycle_duration_seconds";
    for (const QByteArray& expected : {
             name + "_bucket{le=\"0.001\"} 1",
             name + "_bucket{le=\"0.0025\"} 1",
             name + "_bucket{le=\"0.005\"} 3",
             name + "_bucket{le=\"0.5\"} 3",
             name + "_bucket{le=\"1\"} 4",
             name + "_bucket{le=\"5\"} 4",
             name + "_bucket{le=\"+Inf\"} 5",
             name + "_count 5",
             name + "_sum 9.8065",
             QByteArray("pquellisardo_cycle_sync_duration_seconds_count 0"),
         })
        QVERIFY2(lines.contains(expected), expected.constData());
}

// Counters start at zero with the process: the text served before the first cycle.
void TestExposition::beforeTheFirstCycleEveryCounterIsZero() {
    const QList<QByteArray> lines = samples(exposition(RunFigures{}, Program));
    int counters = 0;
    for (const QByteArray& line : lines) {
        // These two describe the program and are not zero even before a cycle: the start time, and
        // the constant 1 of the build info.
        if (line.startsWith("pquellisardo_start_time_seconds") ||
            line.startsWith("pquellisardo_build_info"))
            continue;
        QVERIFY2(line.endsWith(" 0"), line.constData());
        ++counters;
    }
    // Without this, a text with no samples would pass, as the loop would check nothing.
    QVERIFY(counters > 0);
}

// Names and the automatic run's switch as the table holds them; the rest from the run.
void TestExposition::figuresFollowTheSiteTableAndTheRun() {
    // The site table is global, so its bytes are kept here and put back once the figures are
    // taken.
    const auto keep = test::tableBytes();
    for (int slot = 0; slot < 4; ++slot)
        _Deviceinfo[slot] = test::makeRecord(
            test::site({.name = QStringLiteral("현장 %1").arg(slot), .autoRun = slot != 3}), slot);
    // Declared before run, so the folder is removed only after run is destroyed.
    QTemporaryDir dir;
    RunState run(dir.path() + '/');
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    // Slots 0, 1 and 3 are begun and finished; slot 2 is left out on purpose and must come back as
    // NotLookedAt.
    run.beginSite(0, {});
    run.delivered(4, when, 100);
    run.finishSite(when);
    run.beginSite(1, {});
    run.failure(QStringLiteral("x"));
    run.finishSite(when);
    run.beginSite(3, {}); // looked at, then taken out of the run
    run.finishSite(when);
    run.cycleDone(2'000'000, 1'000'000);

    const RunFigures figures = figuresOf(run, 4);
    // Restored before the first comparison: a failing QCOMPARE returns from the function at once
    // and would leave the changed table to later tests.
    test::setTableBytes(keep);
    QCOMPARE(figures.sites.size(), size_t(4));
    QCOMPARE(figures.sites[0].name, QStringLiteral("현장 0"));
    QCOMPARE(figures.sites[0].state, RunFigures::State::Delivering);
    QCOMPARE(figures.sites[0].linesDelivered, qint64(4));
    QCOMPARE(figures.sites[0].bytesConverted, qint64(100));
    QCOMPARE(figures.sites[0].lastConversionMs, when.toMSecsSinceEpoch());
    QCOMPARE(figures.sites[1].state, RunFigures::State::Failing);
    QCOMPARE(figures.sites[1].errors, qint64(1));
    // -1 stands for no conversion yet; slot 1 only failed.
    QCOMPARE(figures.sites[1].lastConversionMs, qint64(-1));
    QCOMPARE(figures.sites[2].state, RunFigures::State::NotLookedAt);
    // Slot 3 was looked at without an error, yet its autoRun switch is off in the table, and that
    // decides the state.
    QCOMPARE(figures.sites[3].state, RunFigures::State::NotInRun);
    QCOMPARE(figures.sites[3].slot, 3);
    QCOMPARE(figures.cycles, qint64(1));
    QCOMPARE(figures.syncTimes.count, qint64(1));
}

// The monitoring system's own checker reads the text as its server would, names and help
// included; site names with every character that needs escaping.
void TestExposition::promtoolAcceptsTheText() {
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (scripts/test.sh installs the Debian package "
              "prometheus)");
    RunFigures figures;
    // The third site has an empty name, so the checker also sees an empty label value.
    figures.sites = {site(0, QStringLiteral("현장 \"A\"\\1"), RunFigures::State::Delivering),
                     site(1, QStringLiteral("two\nlines"), RunFigures::State::Failing),
                     site(2, QString(), RunFigures::State::NotInRun)};
    figures.sites[0].lastConversionMs = 1'700'000'000'000;
    figures.cycleTimes.add(1'000'000);
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    QVERIFY(check.waitForStarted(30000));
    check.write(exposition(figures, Program));
    // promtool reads its input to the end; with the channel left open it would keep waiting and
    // the wait below would time out.
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(60000));
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    // The exit status is tested first because the exit code means nothing after a crash.
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, said.constData());
    QVERIFY2(said.trimmed().isEmpty(), said.constData()); // no lint remark either
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestExposition)
#include "tst_exposition.moc"
