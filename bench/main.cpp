// The speed benchmark: one site converted through the conversion layer (core), through
// the real window (end to end) and by the real program in its automatic run, each against
// `cut -d, -f1-18 SRC | tee OUT1 > OUT2` on the same file in the same run; the program also
// against the I/O floor (the same reads and durable writes, no conversion); the peak
// memory of the window's and of the program's conversions; the program's CPU time with
// 255 sites fed a small source a second each; and the cost of painting the end of a
// million-line view against its first screen. Prints one table of ratios. Exit status: 0
// all targets met, 2 a target missed, 1 a wrong result byte or a failure.

#include "corerun.h"
#include "iofloor.h"
#include "manysites.h"
#include "peakmemory.h"
#include "programrun.h"
#include "reference.h"
#include "samples.h"
#include "sensordata.h"
#include "viewcases.h"
#include "windowrun.h"

#include "platform/paths.h"
#include "support/sitefixture.h"
#include "ui/lineview.h"
#include "ui/style.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

using namespace pq;
using namespace pq::bench;

namespace {

// Runs three measurements `reps` times each, interleaved, so that a change of load on the
// machine touches all three alike. On a virtual machine a run's speed depends on what the
// run before it freed, so each measurement must follow each of the other two equally often:
// 0, 1, 2, then 0, 2, 1, and again. (Turning one order round still runs 1 after 0 and 2
// after 1 four times in six.)
template <typename Run> void interleaved(int reps, Run&& run) {
    constexpr int Orders[2][3] = {{0, 1, 2}, {0, 2, 1}};
    for (int r = 0; r < reps; ++r)
        for (const int which : Orders[r % 2])
            run(which);
}

constexpr qsizetype SmallLines = 100000;
constexpr qsizetype LargeLines = 1000000;
constexpr qsizetype HugeLines = 8000000;
// The program's address space while it converts the 8,000,000-line files: a fraction of the
// source, as on the small machines beside the loggers.
constexpr qint64 HugeAddressSpace = qint64(1) << 30;
const QString SensorStart = QStringLiteral("1");
const QString SensorCount = QStringLiteral("16");

struct Options {
    // Even: every two repetitions balance the order of the three runs (see measureCase).
    int largeRepetitions = 6;
    int smallRepetitions = 10;
    int scrollRepetitions = 101; // a paint takes milliseconds: many, against the noise
    bool largeFiles = true;
    bool sensorFiles = true; // off: only the sources that are hard on the views
    int viewTicks = 8;
    // The real program's automatic run: conversions of each 1,000,000-line file (even, as
    // above), and the many sites' run.
    int programRepetitions = 4;
    // --large: the 8,000,000-line files too (about 4.2 GB each), converted by the program
    // under an address-space limit; so many repetitions of each (even, as above).
    bool hugeFiles = false;
    int hugeRepetitions = 2;
    int sites = 255; // 0: no many-sites rows
    double sitesSeconds = 20;
    bool layerRows = true;  // off (--program-only): only the program's rows
    bool sitesOnly = false; // --sites-only: the many-sites row alone
};

// One source file and the site that converts it, in slot `slot`.
struct Case {
    SourceKind kind;
    qsizetype lines;
    int slot;
    QString source;
    QString out1;
    QString out2;
    qint64 size = 0;

    QString title() const {
        return QStringLiteral("%1, %2 lines (%3 MB)")
            .arg(kindName(kind))
            .arg(
                QLocale::c().toString(qlonglong(lines)).replace(QLatin1Char(','), QLatin1Char(' ')))
            .arg(double(size) / 1e6, 0, 'f', 0);
    }
    test::Site site() const {
        test::Site s;
        s.name = QStringLiteral("bench%1").arg(slot);
        s.source = source;
        s.save1 = out1;
        s.save2 = out2;
        s.start = SensorStart;
        s.count = SensorCount;
        return s; // neither automatic nor deleting: every repetition reads the same file
    }
};

struct Row {
    QString file;
    QString measure;
    QString ours;
    QString reference;
    double ratio = 0;
    QString target;
    std::optional<bool> pass; // none: shown for information
};

void print(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    const QList<QByteArray> parts = f.readAll().split(' ');
    return QString::fromLatin1(parts.mid(0, 3).join(' '));
}

QString hugePages() {
    QFile f(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().trimmed())
                                       : QStringLiteral("?");
}

void removeFiles(const QStringList& paths) {
    for (const QString& p : paths)
        QFile::remove(p);
}

// Every run starts with the last run's result files removed. Nothing else happens in
// between: on a virtual machine that hands freed memory back to its host within a second,
// a pause would make the next run pay for fresh memory where a normal machine reuses what
// was just freed. (The reference's files, never synced, are dropped with no disk work.)
// Each file is emptied before it is removed, so its blocks are freed here, untimed, for
// every tool alike: the program's result view keeps result file 1 open until its next
// conversion, and freeing 150 MB there (on a file system that discards freed blocks, some
// 60 ms of the disk's time) would be timed as part of that conversion and of no other run.
void startFresh(const QStringList& outputs) {
    for (const QString& p : outputs)
        QFile::resize(p, 0);
    removeFiles(outputs);
}

// The file at `path` holds exactly `expected`; read in pieces, so that checking takes no
// memory that the next run would find freed.
bool fileHolds(const QString& path, const QByteArray& expected) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() != expected.size())
        return false;
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (qsizetype at = 0; at < expected.size();) {
        const qint64 n = f.read(piece.data(), piece.size());
        if (n <= 0 ||
            QByteArrayView(piece.constData(), n) != QByteArrayView(expected).sliced(at, n))
            return false;
        at += n;
    }
    return true;
}

// Both files hold exactly `expected`.
bool bothHold(const QString& out1, const QString& out2, const QByteArray& expected,
              const char* what, const QString& title) {
    const bool ok = fileHolds(out1, expected) && fileHolds(out2, expected);
    if (!ok)
        print(QStringLiteral("WRONG BYTES: %1 result of %2\n").arg(QLatin1String(what), title));
    return ok;
}

// Both result files of `c` hold exactly `expected`.
bool resultsMatch(const Case& c, const QByteArray& expected, const char* what) {
    return bothHold(c.out1, c.out2, expected, what, c.title());
}

QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / 1e6, 'f', 0) + QStringLiteral(" MB");
}

// The child of the peak memory measurement: the window converts slot `slot` of the
// settings in `folder` once, both views painted, and the process's peak is printed.
int peakChild(const QString& folder, int slot, int argc, char** argv) {
    setExeFolderForTesting(folder);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
    selectStyle(QStringLiteral("Amethyst Kamri"));
    WindowBench bench;
    bench.convert(slot);
    std::printf("%lld\n", qlonglong(peakResidentBytes()));
    return 0;
}

// Conversions of `source` (sensor start 1, count 16) through the conversion layer,
// results in a temporary folder and removed after each: the run to give a profiler. With
// `keepIn`, the results go there and the last run's stay, to be compared.
int coreRuns(const QString& source, int runs, const QString& keepIn) {
    QTemporaryDir dir;
    const QDir out(keepIn.isEmpty() ? dir.path() : keepIn);
    test::Site site;
    site.source = source;
    site.save1 = out.filePath(QStringLiteral("out1.txt"));
    site.save2 = out.filePath(QStringLiteral("out2.txt"));
    site.start = SensorStart;
    site.count = SensorCount;
    CoreRunner core;
    for (int i = 0; i < runs; ++i) {
        startFresh({site.save1, site.save2});
        print(QStringLiteral("core: %1\n").arg(formatMs(core.run(test::makeRecord(site, 0)))));
    }
    return 0;
}

int writeData(const QString& folder) {
    QDir().mkpath(folder);
    for (SourceKind kind : {SourceKind::Cp949, SourceKind::Utf8Bom}) {
        for (qsizetype lines : {SmallLines, LargeLines}) {
            const QString path =
                QDir(folder).filePath(QStringLiteral("%1-%2.csv")
                                          .arg(kind == SourceKind::Cp949 ? "cp949" : "utf8")
                                          .arg(lines));
            writeSensorFile(path, kind, lines);
            print(path + QLatin1Char('\n'));
        }
    }
    return 0;
}

class Benchmark {
public:
    explicit Benchmark(const Options& options) : m_options(options) {}
    int run();

private:
    void prepare();
    void measureCase(Case& c, WindowBench& window);
    void measureLargeExtras(const Case& c, WindowBench& window, const QByteArray& expected);
    void measureProgram(const Case& c);
    void measureManySites();
    void measureViewCases();
    void printTable() const;
    int repetitions(const Case& c) const {
        return c.lines >= LargeLines ? m_options.largeRepetitions : m_options.smallRepetitions;
    }

    Options m_options;
    QTemporaryDir m_dir;
    std::vector<Case> m_cases;
    std::vector<Row> m_rows;
    bool m_bytesOk = true;
};

void Benchmark::prepare() {
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary folder");
    std::vector<qsizetype> sizes;
    if (m_options.layerRows)
        sizes.push_back(SmallLines);
    if (m_options.largeFiles)
        sizes.push_back(LargeLines);
    if (m_options.hugeFiles)
        sizes.push_back(HugeLines);
    int slot = 0;
    for (qsizetype lines : sizes) {
        for (SourceKind kind : {SourceKind::Cp949, SourceKind::Utf8Bom}) {
            Case c{kind,
                   lines,
                   slot,
                   m_dir.filePath(QStringLiteral("source%1.csv").arg(slot)),
                   m_dir.filePath(QStringLiteral("result%1-1.txt").arg(slot)),
                   m_dir.filePath(QStringLiteral("result%1-2.txt").arg(slot))};
            print(QStringLiteral("generating %1 ...\n").arg(kindName(kind)));
            c.size = writeSensorFile(c.source, kind, lines);
            m_cases.push_back(c);
            ++slot;
        }
    }
    std::vector<std::pair<int, test::Site>> sites;
    for (const Case& c : m_cases)
        sites.push_back({c.slot, c.site()});
    if (!test::writeFile(m_dir.filePath(QStringLiteral("Setting.dat")), test::settingsImage(sites)))
        throw std::runtime_error("cannot write Setting.dat");
    setExeFolderForTesting(m_dir.path());
}

void Benchmark::measureCase(Case& c, WindowBench& window) {
    print(QStringLiteral("measuring %1, %2 repetitions ...\n").arg(c.title()).arg(repetitions(c)));
    const QString ref1 = m_dir.filePath(QStringLiteral("reference-1.txt"));
    const QString ref2 = m_dir.filePath(QStringLiteral("reference-2.txt"));
    const QStringList outputs = {c.out1, c.out2, ref1, ref2};
    // Each of the three runs once untimed first, as a warm-up: the reference brings the
    // source into the page cache and gives the bytes every result file must hold; the
    // conversions leave a last conversion to free, as every later one does.
    startFresh(outputs);
    runReference(c.source, ref1, ref2);
    const QByteArray expected = [&] {
        const QByteArray cut = test::readFile(ref1);
        if (cut.isEmpty() || test::readFile(ref2) != cut)
            throw std::runtime_error("the reference wrote different files");
        return expectedResult(cut, c.kind);
    }();
    CoreRunner coreRunner;
    startFresh(outputs);
    coreRunner.run(test::makeRecord(c.site(), c.slot));
    m_bytesOk = resultsMatch(c, expected, "core") && m_bytesOk;
    startFresh(outputs);
    window.convert(c.slot);
    m_bytesOk = resultsMatch(c, expected, "end-to-end") && m_bytesOk;

    Samples reference, core, endToEnd;
    interleaved(repetitions(c), [&](int run) {
        startFresh(outputs);
        switch (run) {
        case 0:
            reference.add(runReference(c.source, ref1, ref2));
            break;
        case 1:
            core.add(coreRunner.run(test::makeRecord(c.site(), c.slot)));
            m_bytesOk = resultsMatch(c, expected, "core") && m_bytesOk;
            break;
        case 2:
            endToEnd.add(window.convert(c.slot));
            m_bytesOk = resultsMatch(c, expected, "end-to-end") && m_bytesOk;
            if (window.sourceView().lineCount() != c.lines ||
                window.resultView().lineCount() != c.lines)
                throw std::runtime_error("the views do not show every line");
            break;
        }
    });
    removeFiles(outputs);

    const bool large = c.lines >= LargeLines;
    const auto row = [&](const QString& measure, const Samples& ours, double target) {
        const double ratio = ours.median() / reference.median();
        m_rows.push_back({c.title(), measure, ours.text(), reference.text(), ratio,
                          QStringLiteral("<= %1").arg(target, 0, 'f', 2),
                          large ? std::optional<bool>(ratio <= target) : std::nullopt});
    };
    row(QStringLiteral("core"), core, 0.5);
    row(QStringLiteral("end to end"), endToEnd, 0.75);
    if (large)
        measureLargeExtras(c, window, expected);
}

void Benchmark::measureLargeExtras(const Case& c, WindowBench& window, const QByteArray& expected) {
    // The views still hold this file's conversion.
    const WindowBench::ScrollCost scroll =
        window.measureScroll(window.sourceView(), m_options.scrollRepetitions);
    const double scrollRatio = scroll.lastScreen.median() / scroll.firstScreen.median();
    m_rows.push_back({c.title(), QStringLiteral("paint end of view"), scroll.lastScreen.text(),
                      QStringLiteral("first screen ") + scroll.firstScreen.text(), scrollRatio,
                      QStringLiteral("<= 2.00"), scrollRatio <= 2.0});

    const QStringList outputs = {c.out1, c.out2};
    startFresh(outputs);
    const qint64 peak =
        runChildForNumber({QStringLiteral("--peak"), m_dir.path(), QString::number(c.slot)});
    m_bytesOk = resultsMatch(c, expected, "peak memory run") && m_bytesOk;
    removeFiles(outputs);
    const double limit = 1.5 * double(c.size) + 64e6;
    m_rows.push_back(
        {c.title(), QStringLiteral("peak memory, end to end"), megabytes(peak),
         QStringLiteral("source ") + megabytes(c.size), double(peak) / double(c.size),
         QStringLiteral("<= %1 (1.5 x source + 64 MB)").arg(limit / double(c.size), 0, 'f', 2),
         double(peak) <= limit});
}

// The real program converts `c`'s file in its automatic run, again and again, interleaved
// with the reference and the I/O floor as measureCase interleaves its runs.
void Benchmark::measureProgram(const Case& c) {
    const bool huge = c.lines > LargeLines;
    const int reps = huge ? m_options.hugeRepetitions : m_options.programRepetitions;
    const qint64 addressSpace = huge ? HugeAddressSpace : 0;
    print(QStringLiteral("measuring %1 in the program's automatic run, %2 repetitions%3 ...\n")
              .arg(c.title())
              .arg(reps)
              .arg(huge ? QStringLiteral(", address space at most 1 GB") : QString()));
    const QDir folder(m_dir.filePath(QStringLiteral("program%1").arg(c.slot)));
    if (!QDir().mkpath(folder.filePath(QStringLiteral("in"))) ||
        !QDir().mkpath(folder.filePath(QStringLiteral("out"))))
        throw std::runtime_error("cannot make the program's folders");
    const test::Site site =
        test::site({.name = QStringLiteral("bench"),
                    .start = SensorStart,
                    .count = SensorCount,
                    .source = folder.filePath(QStringLiteral("in/source.csv")),
                    .save1 = folder.filePath(QStringLiteral("out/result-1.txt")),
                    .save2 = folder.filePath(QStringLiteral("out/result-2.txt")),
                    .autoRun = true,
                    .deleteSource = true});
    const QString ref1 = m_dir.filePath(QStringLiteral("reference-1.txt"));
    const QString ref2 = m_dir.filePath(QStringLiteral("reference-2.txt"));
    const QString floor1 = m_dir.filePath(QStringLiteral("floor-1.txt"));
    const QString floor2 = m_dir.filePath(QStringLiteral("floor-2.txt"));
    const QString expectedFile = m_dir.filePath(QStringLiteral("expected.txt"));
    const QStringList outputs = {site.save1, site.save2, ref1, ref2, floor1, floor2};

    startFresh(outputs);
    runReference(c.source, ref1, ref2);
    const QByteArray expected = expectedResult(test::readFile(ref1), c.kind);
    if (!test::writeFile(expectedFile, expected))
        throw std::runtime_error("cannot write the expected result");
    const auto floorRun = [&] {
        const double ms = double(runChildForNumber({QStringLiteral("--io-floor"), c.source,
                                                    expectedFile, floor1, floor2})) /
                          1000.0;
        m_bytesOk = bothHold(floor1, floor2, expected, "I/O floor", c.title()) && m_bytesOk;
        return ms;
    };
    WatchedProgram program(folder.path(), site, addressSpace);
    const auto programRun = [&] {
        const double ms = program.convert(c.source);
        m_bytesOk =
            bothHold(site.save1, site.save2, expected, "automatic run", c.title()) && m_bytesOk;
        return ms;
    };
    // Untimed first: the program starts up and converts once, as it has done many times
    // before when operators look at it.
    startFresh(outputs);
    programRun();
    startFresh(outputs);
    floorRun();

    Samples reference, ours, floor;
    interleaved(reps, [&](int run) {
        startFresh(outputs);
        switch (run) {
        case 0:
            reference.add(runReference(c.source, ref1, ref2));
            break;
        case 1:
            ours.add(programRun());
            break;
        case 2:
            floor.add(floorRun());
            break;
        }
    });
    const qint64 peak = program.peakBytes();
    program.stop();
    removeFiles(outputs + QStringList{expectedFile});

    const double ratio = ours.median() / reference.median();
    m_rows.push_back({c.title(),
                      huge ? QStringLiteral("automatic run, program (open to unlink), address "
                                            "space at most 1 GB")
                           : QStringLiteral("automatic run, program (open to unlink)"),
                      ours.text(), reference.text(), ratio, QStringLiteral("<= 0.40"),
                      ratio <= 0.4});
    const double overFloor = ours.median() / floor.median();
    m_rows.push_back({c.title(), QStringLiteral("automatic run against the I/O floor"), ours.text(),
                      QStringLiteral("floor ") + floor.text(), overFloor, QStringLiteral("<= 1.30"),
                      overFloor <= 1.3});
    m_rows.push_back({c.title(), QStringLiteral("I/O floor (read, two direct synced writes)"),
                      floor.text(), reference.text(), floor.median() / reference.median(),
                      QString(), std::nullopt});
    // Memory does not grow with the source: a fixed ceiling, whatever its size.
    const double limit = 96e6;
    m_rows.push_back({c.title(), QStringLiteral("peak memory, automatic run, program (whole run)"),
                      megabytes(peak), QStringLiteral("source ") + megabytes(c.size),
                      double(peak) / double(c.size), QStringLiteral("<= 96 MB"),
                      double(peak) <= limit});
}

void Benchmark::measureManySites() {
    print(QStringLiteral("measuring %1 sites in the program's automatic run, %2 s ...\n")
              .arg(m_options.sites)
              .arg(m_options.sitesSeconds));
    const ManySitesResult r = runManySites(m_dir.filePath(QStringLiteral("sites")), m_options.sites,
                                           m_options.sitesSeconds);
    QDir(m_dir.filePath(QStringLiteral("sites"))).removeRecursively();
    m_bytesOk = r.bytesOk && m_bytesOk;
    const QString title = QStringLiteral("%1 sites, one source of %2 bytes each a second")
                              .arg(r.sites)
                              .arg(r.sourceBytes);
    m_rows.push_back({title, QStringLiteral("program CPU, automatic run"),
                      QStringLiteral("%1 % of a core over %2 s")
                          .arg(r.cpuPercent, 0, 'f', 1)
                          .arg(r.seconds, 0, 'f', 0),
                      QStringLiteral("%1 sources a second").arg(r.conversions, 0, 'f', 0),
                      r.cpuPercent / 100.0,
                      QStringLiteral("<= 0.06 (6 % of a core), every source converted"),
                      // A program that falls behind converts less and so spends less: the
                      // share counts only when it kept up with the feed.
                      r.cpuPercent <= 6.0 && r.conversions >= 0.95 * r.sites});
    m_rows.push_back({title, QStringLiteral("peak memory, automatic run, program"),
                      megabytes(r.peakBytes), QString(), 0, QString(), std::nullopt});

    // The same with the monitoring endpoint on and scraped once a second, against the row
    // above: at most half a point of a core more.
    print(QStringLiteral("measuring the same with /metrics scraped once a second ...\n"));
    const ManySitesResult s = runManySites(m_dir.filePath(QStringLiteral("sites")), m_options.sites,
                                           m_options.sitesSeconds, true);
    QDir(m_dir.filePath(QStringLiteral("sites"))).removeRecursively();
    m_bytesOk = s.bytesOk && m_bytesOk;
    const double limit = r.cpuPercent + 0.5;
    m_rows.push_back(
        {title, QStringLiteral("program CPU, automatic run, /metrics scraped once a second"),
         QStringLiteral("%1 % of a core over %2 s, %3 sources a second, %4 scrapes (%5 missed)")
             .arg(s.cpuPercent, 0, 'f', 1)
             .arg(s.seconds, 0, 'f', 0)
             .arg(s.conversions, 0, 'f', 0)
             .arg(s.scrapes)
             .arg(s.scrapesMissed),
         QStringLiteral("%1 % without the endpoint").arg(r.cpuPercent, 0, 'f', 1),
         s.cpuPercent / 100.0,
         QStringLiteral("<= %1 (0.5 points above the row without), every source converted, "
                        "every scrape whole")
             .arg(limit / 100.0, 0, 'f', 3),
         s.cpuPercent <= limit && s.conversions >= 0.95 * s.sites && s.scrapesMissed == 0 &&
             s.scrapes > 0});
}

void Benchmark::measureViewCases() {
    const QString folder = m_dir.filePath(QStringLiteral("views"));
    for (const ViewCaseResult& r : runViewCases(folder, m_options.viewTicks)) {
        Samples periods;
        for (double ms : r.periodsMs)
            periods.add(ms);
        // The longest period counts: one slow paint is a late conversion of every site.
        const double ratio = periods.max() / 1000.0;
        m_rows.push_back({r.title, QStringLiteral("tick period (longest), automatic run"),
                          periods.text(), QStringLiteral("timer 1 s"), ratio,
                          QStringLiteral("<= 1.20"), ratio <= 1.2});
        const double limit = 1.5 * double(r.sourceBytes) + 64e6;
        m_rows.push_back({r.title, QStringLiteral("peak memory, automatic run"),
                          megabytes(r.peakBytes),
                          QStringLiteral("source ") + megabytes(r.sourceBytes),
                          double(r.peakBytes) / double(r.sourceBytes),
                          QStringLiteral("<= %1 (1.5 x source + 64 MB)")
                              .arg(limit / double(r.sourceBytes), 0, 'f', 2),
                          double(r.peakBytes) <= limit});
    }
}

void Benchmark::printTable() const {
    print(QStringLiteral(
        "\n| file | measure | ours: median (min..max) | reference: median (min..max) "
        "| ratio | target | result |\n|---|---|---|---|---|---|---|\n"));
    for (const Row& r : m_rows) {
        const QString result = !r.pass   ? QStringLiteral("(info)")
                               : *r.pass ? QStringLiteral("pass")
                                         : QStringLiteral("FAIL");
        print(
            QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 |\n")
                .arg(r.file, r.measure, r.ours, r.reference,
                     r.ratio > 0 || r.pass ? QString::number(r.ratio, 'f', 2) : QStringLiteral("-"),
                     r.pass ? r.target : QStringLiteral("-"), result));
    }
}

int Benchmark::run() {
    const QString loadBefore = loadAverage();
    if (m_options.sitesOnly) {
        measureManySites();
    } else if (m_options.sensorFiles) {
        prepare();
        if (m_options.layerRows) {
            WindowBench window;
            for (Case& c : m_cases)
                if (c.lines <= LargeLines)
                    measureCase(c, window);
        }
        for (const Case& c : m_cases)
            if (c.lines >= LargeLines)
                measureProgram(c);
        if (m_options.sites > 0)
            measureManySites();
    }
    if (m_options.layerRows)
        measureViewCases();
    printTable();
    if (m_options.sensorFiles)
        print(QStringLiteral(
                  "\nresult files byte-identical to the reference (CR LF, code page 949): "
                  "%1\nreference: cut -d, -f1-18 SRC | tee OUT1 > OUT2; site: sensor start 1, "
                  "count 16, two result files; the program: offscreen, its automatic run, "
                  "the source linked into place again and again, timed by the folder's inotify "
                  "notices from its open of the source to its unlink; many sites: each fed a "
                  "10-line source "
                  "once a second as soon as its last one is gone, CPU time after a 5 s warm-up")
                  .arg(m_bytesOk ? QStringLiteral("yes") : QStringLiteral("NO")));
    if (m_options.layerRows)
        print(QStringLiteral(
                  "\nautomatic run: the long line converted once (sensor start 1, count 2) "
                  "and deleted, the zero bytes failing on every tick (count 16); %1 ticks "
                  "each")
                  .arg(m_options.viewTicks));
    print(QStringLiteral("\nload average at start %1, at end %2; transparent huge pages: %3\n")
              .arg(loadBefore, loadAverage(), hugePages()));
    if (!m_bytesOk)
        return 1;
    for (const Row& r : m_rows)
        if (r.pass && !*r.pass)
            return 2;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The views are measured on the offscreen platform, which needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    try {
        const QStringList args = [&] {
            QStringList a;
            for (int i = 1; i < argc; ++i)
                a << QString::fromLocal8Bit(argv[i]);
            return a;
        }();
        if (args.value(0) == QLatin1String("--peak") && args.size() == 3)
            return peakChild(args[1], args[2].toInt(), argc, argv);
        if (args.value(0) == QLatin1String("--view-case") && args.size() == 3)
            return viewCaseChild(args[1], args[2].toInt(), argc, argv);
        if (args.value(0) == QLatin1String("--io-floor") && args.size() == 5)
            return ioFloorChild(args[1], args[2], args[3], args[4]);
        if (args.value(0) == QLatin1String("--core") && args.size() >= 2 && args.size() <= 4) {
            QCoreApplication app(argc, argv);
            return coreRuns(args[1], std::max(1, args.value(2, QStringLiteral("1")).toInt()),
                            args.value(3));
        }
        if (args.value(0) == QLatin1String("--write-data") && args.size() == 2) {
            QCoreApplication app(argc, argv);
            return writeData(args[1]);
        }
        Options options;
        for (qsizetype i = 0; i < args.size(); ++i) {
            if (args[i] == QLatin1String("--reps") && i + 1 < args.size())
                options.largeRepetitions = std::max(1, args[++i].toInt());
            else if (args[i] == QLatin1String("--small-reps") && i + 1 < args.size())
                options.smallRepetitions = std::max(1, args[++i].toInt());
            else if (args[i] == QLatin1String("--small-only"))
                options.largeFiles = false;
            else if (args[i] == QLatin1String("--views-only"))
                options.sensorFiles = false;
            else if (args[i] == QLatin1String("--view-ticks") && i + 1 < args.size())
                options.viewTicks = std::max(2, args[++i].toInt());
            else if (args[i] == QLatin1String("--program-reps") && i + 1 < args.size())
                options.programRepetitions = std::max(1, args[++i].toInt());
            else if (args[i] == QLatin1String("--large"))
                options.hugeFiles = true;
            else if (args[i] == QLatin1String("--large-reps") && i + 1 < args.size())
                options.hugeRepetitions = std::max(1, args[++i].toInt());
            else if (args[i] == QLatin1String("--sites") && i + 1 < args.size())
                options.sites = std::clamp(args[++i].toInt(), 0, 255);
            else if (args[i] == QLatin1String("--sites-seconds") && i + 1 < args.size())
                options.sitesSeconds = std::max(1.0, args[++i].toDouble());
            else if (args[i] == QLatin1String("--program-only"))
                options.layerRows = false;
            else if (args[i] == QLatin1String("--sites-only")) {
                options.sitesOnly = true;
                options.layerRows = false;
            } else {
                print(QStringLiteral(
                    "usage: pq_bench [--reps N] [--small-reps N] [--small-only] "
                    "[--views-only] [--view-ticks N]\n"
                    "                [--program-reps N] [--large] [--large-reps N] [--sites N] "
                    "[--sites-seconds S] [--program-only] [--sites-only]\n"
                    "       pq_bench --write-data DIR | --core SOURCE [RUNS [KEEP-DIR]]\n"));
                return 1;
            }
        }
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
        selectStyle(QStringLiteral("Amethyst Kamri"));
        Benchmark bench(options);
        return bench.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pq_bench: %s\n", e.what());
        return 1;
    }
}
