// Soak run: 255 sites converted cycle after cycle through the real window, while a
// feeder process keeps dropping new source lines. A third of the sites fail on a bad line
// every cycle, a third delete their sources (these are the fed ones), a third keep their
// sources, unchanged, and append their block once. Each cycle is the automatic run's, as
// the timer drives it: only lines added since a site's last conversion. At the end: every fed line
// is in each result file of its site exactly once, the log holds exactly the expected lines, and
// resident memory and open files are where they were after the first cycle.
//
//   pq_soak [cycles] [folder]
//
// With options (pq_soak --mode ...) it soaks the program itself instead: programsoak.h.

#include "feeder.h"
#include "programsoak.h"
#include "writers.h"

#include "log/errorlog.h"
#include "platform/paths.h"
#include "sites/infoset.h"
#include "sites/sitetable.h"
#include "support/sitefixture.h"
#include "ui/guard.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace pq;
using pq::test::readFile;
using pq::test::writeFile;

namespace {

enum class Kind { Failing, Fed, Kept };

Kind kindOf(int site) {
    return site % 3 == 0 ? Kind::Failing : site % 3 == 1 ? Kind::Fed : Kind::Kept;
}

// One fed site has both result files in a folder that does not exist: it never takes
// its lines, so it must keep every one of them in its source.
constexpr int Unwritable = 1;

const QByteArray KeptSource("k1,t,1,x\r\nk2,t,2,x\r\nk3,t,3,x\r\n");
const QByteArray KeptBlock("k1,t,1\r\nk2,t,2\r\nk3,t,3\r\n");
const QByteArray FailingSource("f1,t,1,x\r\nf2\r\nf3,t,3,x\r\n");
// Where the unwritable site starts, so it has a source from the first cycle on.
const QByteArray UnwritableStart("u0,t,0,x\r\n");

struct Paths {
    QString root;
    QString source(int site) const { return root + QStringLiteral("/in/%1.txt").arg(site); }
    QString result(int site, int n) const {
        if (site == Unwritable)
            return root + QStringLiteral("/missing/%1-%2.txt").arg(site).arg(n);
        return root + QStringLiteral("/out/%1-%2.txt").arg(site).arg(n);
    }
};

QByteArray settingsImage(const Paths& paths) {
    std::vector<std::pair<int, test::Site>> sites;
    for (int i = 0; i < MaxCount; ++i)
        sites.emplace_back(i, test::site({.name = QStringLiteral("site %1").arg(i),
                                          .start = QStringLiteral("1"),
                                          .count = QStringLiteral("1"),
                                          .source = paths.source(i),
                                          .save1 = paths.result(i, 1),
                                          .save2 = paths.result(i, 2),
                                          .autoRun = true,
                                          .deleteSource = kindOf(i) != Kind::Kept}));
    return test::settingsImage(sites);
}

qint64 residentKiB() {
    const QByteArray statm = readFile(QStringLiteral("/proc/self/statm"));
    const QList<QByteArray> parts = statm.split(' ');
    return parts.size() > 1 ? parts[1].toLongLong() * ::sysconf(_SC_PAGESIZE) / 1024 : -1;
}

// Open descriptors, less `ignored` (the feeder's stop pipe, closed before the end).
int openFiles(int ignored = -1) {
    const QStringList fds =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System);
    return int(fds.size() - fds.count(QString::number(ignored)));
}

QList<QByteArray> linesOf(const QByteArray& bytes) {
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    return lines;
}

std::vector<qint64> ledger(const QString& root, int site) {
    std::vector<qint64> fed;
    for (const QByteArray& line : linesOf(readFile(root + QStringLiteral("/fed-%1.txt").arg(site))))
        fed.push_back(line.toLongLong());
    return fed;
}

int failures = 0;
void check(bool ok, const QString& what) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "soak: FAILED: %s\n", qPrintable(what));
    }
}

int windowSoak(int argc, char** argv) {
    const int cycles = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
    QTemporaryDir scratch;
    Paths paths{argc > 2 ? QString::fromLocal8Bit(argv[2]) : scratch.path()};
    QDir().mkpath(paths.root + "/in");
    QDir().mkpath(paths.root + "/out");

    std::vector<int> fedSites;
    soak::FeederPlan plan;
    plan.ledgerFolder = paths.root;
    plan.maxBatches = 1000000;
    for (int i = 0; i < MaxCount; ++i) {
        switch (kindOf(i)) {
        case Kind::Failing:
            writeFile(paths.source(i), FailingSource);
            break;
        case Kind::Kept:
            writeFile(paths.source(i), KeptSource);
            break;
        case Kind::Fed:
            if (i == Unwritable)
                writeFile(paths.source(i), UnwritableStart);
            plan.sites.push_back(i);
            plan.sourcePaths.push_back(paths.source(i));
            break;
        }
    }
    setExeFolderForTesting(paths.root);
    writeFile(paths.root + "/Setting.dat", settingsImage(paths));

    // The feeder is forked before the application exists, so it carries no toolkit state.
    int stopPipe = -1;
    const pid_t feeder = soak::startFeeder(plan, &stopPipe);
    if (feeder < 0) {
        std::fprintf(stderr, "soak: cannot start the feeder\n");
        return 2;
    }

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
    TFmMorvanta window;
    // The cycles are driven from here, each site through the window's own conversion
    // and error guard, so a failing site does not keep the later ones from converting.
    window.Btn_StartClick();
    guarded(&window, [&] { window.FormShow(); });
    const int nodes = window.ProjectView->topLevelItemCount();
    check(nodes == MaxCount, QStringLiteral("%1 sites loaded").arg(nodes));

    QElapsedTimer clock;
    clock.start();
    qint64 rssStart = 0;
    int fdsStart = 0;
    const auto cycle = [&] {
        for (int i = 0; i < nodes; ++i)
            if (_Deviceinfo[i].AutoStaut != 0)
                guarded(window.Timer1, [&] { window.DataCut(i, /*automatic*/ true); });
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    int ran = 0;
    for (; ran < cycles; ++ran) {
        cycle();
        if (ran == 0) {
            rssStart = residentKiB();
            fdsStart = openFiles(stopPipe);
            std::printf("soak: after cycle 1: resident %lld KiB, open files %d\n", rssStart,
                        fdsStart);
        }
        if ((ran + 1) % 20 == 0)
            std::printf("soak: cycle %d, resident %lld KiB, open files %d, %.1f s\n", ran + 1,
                        residentKiB(), openFiles(stopPipe), clock.elapsed() / 1000.0);
        std::fflush(stdout);
    }
    const int feederStatus = soak::stopFeeder(feeder, stopPipe);
    check(feederStatus == 0, QStringLiteral("feeder ended with %1").arg(feederStatus));
    // What the feeder dropped last is converted by the next cycles.
    int drain = 0;
    const auto fedLeft = [&] {
        for (int site : plan.sites)
            if (site != Unwritable && QFile::exists(paths.source(site)))
                return true;
        return false;
    };
    while (fedLeft() && drain < 10) {
        cycle();
        ++drain;
    }
    ran += drain;
    const qint64 rssEnd = residentKiB();
    const int fdsEnd = openFiles();

    // Fed sites: each ledger line once in each result file, nothing else.
    qint64 linesFed = 0;
    qint64 linesFound = 0;
    for (int site : plan.sites) {
        const std::vector<qint64> fed = ledger(paths.root, site);
        linesFed += qint64(fed.size());
        if (site == Unwritable) {
            QList<QByteArray> expected{UnwritableStart.chopped(2)};
            for (qint64 seq : fed)
                expected.append(soak::fedSourceLine(site, seq).chopped(2));
            const QList<QByteArray> kept = linesOf(readFile(paths.source(site)));
            linesFound += kept.size() - 1; // less the line it started with
            check(kept == expected,
                  QStringLiteral("site %1 keeps its %2 lines in its source (has %3)")
                      .arg(site)
                      .arg(expected.size())
                      .arg(kept.size()));
            continue;
        }
        check(!QFile::exists(paths.source(site)),
              QStringLiteral("site %1 has converted its last source").arg(site));
        for (int n = 1; n <= 2; ++n) {
            QHash<QByteArray, int> seen;
            for (const QByteArray& line : linesOf(readFile(paths.result(site, n))))
                ++seen[line];
            qint64 once = 0;
            for (qint64 seq : fed) {
                const int times = seen.take(soak::fedResultLine(site, seq));
                once += times == 1;
                check(times == 1, QStringLiteral("site %1 line %2 is in result file %3 %4 times")
                                      .arg(site)
                                      .arg(seq)
                                      .arg(n)
                                      .arg(times));
            }
            check(seen.isEmpty(), QStringLiteral("site %1 result file %2 holds %3 unknown lines")
                                      .arg(site)
                                      .arg(n)
                                      .arg(seen.size()));
            if (n == 1)
                linesFound += once;
        }
    }
    // Kept sites: their block once, as nothing is added to them after the first cycle.
    // Failing sites: nothing written, source kept.
    for (int i = 0; i < MaxCount; ++i) {
        if (kindOf(i) == Kind::Kept) {
            for (int n = 1; n <= 2; ++n)
                check(readFile(paths.result(i, n)) == KeptBlock,
                      QStringLiteral("kept site %1 result file %2 holds its block once")
                          .arg(i)
                          .arg(n));
        } else if (kindOf(i) == Kind::Failing) {
            check(!QFile::exists(paths.result(i, 1)) && !QFile::exists(paths.result(i, 2)) &&
                      readFile(paths.source(i)) == FailingSource,
                  QStringLiteral("failing site %1 wrote nothing and kept its source").arg(i));
        }
    }

    // The log: one line per failing site and cycle, two per cycle for the site whose
    // result files cannot be written, and sharing conflicts with the feeder, nothing else.
    qint64 badLines = 0;
    qint64 unwritableLines = 0;
    qint64 sharingLines = 0;
    qint64 unwritableSharing = 0; // conflicts on the unwritable site's source
    qint64 otherLines = 0;
    const QByteArray sharing =
        "The process cannot access the file because it is being used by another process.";
    const QByteArray unwritableSource = QFile::encodeName(paths.source(Unwritable));
    for (const QByteArray& line : linesOf(readFile(logFilePath()))) {
        if (line.startsWith("List index out of bounds (1) - ")) {
            ++badLines;
        } else if (line.startsWith("Cannot write file \"" +
                                   QFile::encodeName(paths.root + "/missing/")) &&
                   line.contains("\". File not found - ")) {
            ++unwritableLines;
        } else if ((line.startsWith("Cannot open file \"" +
                                    QFile::encodeName(paths.root + "/in/")) ||
                    line.startsWith("Cannot delete file \"" +
                                    QFile::encodeName(paths.root + "/in/"))) &&
                   line.contains(sharing)) {
            // The feeder holds the source at the open, or comes for it before the deletion:
            // the source stays, and what it gained is converted on a later cycle.
            ++sharingLines;
            unwritableSharing += line.startsWith("Cannot open file \"" + unwritableSource + "\"");
        } else {
            ++otherLines;
            std::fprintf(stderr, "soak: unexpected log line: %s\n", line.constData());
        }
    }
    const int failingSites = (MaxCount + 2) / 3;
    check(badLines == qint64(ran) * failingSites,
          QStringLiteral("%1 bad-line entries for %2 cycles").arg(badLines).arg(ran));
    // Every cycle the unwritable site either fails both writes or meets the feeder.
    check(unwritableLines + 2 * unwritableSharing == 2 * qint64(ran),
          QStringLiteral("%1 unwritable-file entries for %2 cycles").arg(unwritableLines).arg(ran));
    check(otherLines == 0, QStringLiteral("%1 unexpected log lines").arg(otherLines));

    // Flat: no descriptor left open, memory within a margin of the first cycle's.
    check(fdsEnd == fdsStart, QStringLiteral("open files %1 -> %2").arg(fdsStart).arg(fdsEnd));
    check(rssEnd <= rssStart + rssStart / 10 + 8 * 1024,
          QStringLiteral("resident memory %1 -> %2 KiB").arg(rssStart).arg(rssEnd));

    std::printf("soak: %d cycles (%d to drain), %d sites, %.1f s\n", ran, drain, MaxCount,
                clock.elapsed() / 1000.0);
    std::printf("soak: lines fed %lld, lines found %lld (each once in both result files; the "
                "unwritable site's in its source)\n",
                linesFed, linesFound);
    std::printf("soak: feeder: %s", readFile(paths.root + "/feeder-counts.txt").constData());
    std::printf("soak: log: %lld bad-line, %lld unwritable-file, %lld sharing-conflict entries\n",
                badLines, unwritableLines, sharingLines);
    std::printf("soak: resident memory %lld KiB -> %lld KiB, open files %d -> %d\n", rssStart,
                rssEnd, fdsStart, fdsEnd);
    std::printf("soak: %s\n", failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--writer") == 0)
        return soak::writerMain(argc - 2, argv + 2);
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0)
        return soak::programSoakMain(argc, argv);
    return windowSoak(argc, argv);
}
