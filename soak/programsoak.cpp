#include "programsoak.h"

#include "tally.h"
#include "writeall.h"
#include "writers.h"

#include "sites/infoset.h"
#include "sites/sitetable.h"
#include "support/sitefixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pq::soak {

namespace {

enum class Mode { NoLock, Kill, Copies };

struct ModeInfo {
    Mode mode;
    const char* name;
    double seconds;
    QList<WriterKind> writers;
    int batchMin;
    int batchMax;
};

// Each setting's writers are chosen so that what it finds has one cause: loggers that
// take no lock; kills of a program whose loggers keep to its locks; a second copy fed
// whole batches.
const QList<ModeInfo>& modeInfos() {
    static const QList<ModeInfo> infos{
        {Mode::NoLock,
         "nolock",
         60,
         {WriterKind::Line, WriterKind::Burst, WriterKind::Split},
         1,
         50},
        {Mode::Kill, "kill", 0, {WriterKind::Flock, WriterKind::Batch}, 200, 2000},
        {Mode::Copies, "copies", 40, {WriterKind::Batch}, 5000, 20000},
    };
    return infos;
}

struct Options {
    QList<ModeInfo> modes;
    QString program;
    QString folder;
    QString results; // where the result files go; empty: beside the sources
    double seconds = -1;
    int sites = 6;
    int kills = 200;
    QList<WriterKind> writers;
    int batchMin = -1;
    int batchMax = -1;
    double killMin = 0.3;
    double killMax = 3.0;
    double drain = 120;
    unsigned seed = 0;
};

const char Usage[] =
    "usage: pq_soak --mode nolock,kill,copies [--program PATH] [--seconds S] [--sites N]\n"
    "               [--kills K] [--kill-after MIN-MAX] [--writers KIND,...]\n"
    "               [--batch MIN-MAX] [--drain S] [--seed N] [--folder F] [--results F]\n"
    "  writer kinds: line, burst, split (no lock), flock, batch (rename or link)\n"
    "  or:   pq_soak [cycles] [folder]   (the window soak)\n";

bool parseRange(const QString& text, double* low, double* high) {
    const QStringList parts = text.split(QLatin1Char('-'));
    bool ok1 = false;
    bool ok2 = false;
    if (parts.size() != 2)
        return false;
    *low = parts[0].toDouble(&ok1);
    *high = parts[1].toDouble(&ok2);
    return ok1 && ok2 && *low >= 0 && *high >= *low;
}

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const QString key = QString::fromLocal8Bit(argv[i]);
        if (i + 1 >= argc)
            return false;
        const QString value = QString::fromLocal8Bit(argv[++i]);
        bool ok = true;
        double low = 0;
        double high = 0;
        if (key == QLatin1String("--mode")) {
            for (const QString& name : value.split(QLatin1Char(','))) {
                bool known = false;
                for (const ModeInfo& m : modeInfos()) {
                    if (name == QLatin1String(m.name) || name == QLatin1String("all")) {
                        o->modes.append(m);
                        known = true;
                    }
                }
                ok = ok && known;
            }
        } else if (key == QLatin1String("--program")) {
            o->program = value;
        } else if (key == QLatin1String("--folder")) {
            o->folder = value;
        } else if (key == QLatin1String("--results")) {
            o->results = value;
        } else if (key == QLatin1String("--seconds")) {
            o->seconds = value.toDouble(&ok);
        } else if (key == QLatin1String("--sites")) {
            o->sites = value.toInt(&ok);
            ok = ok && o->sites >= 1 && o->sites <= MaxCount;
        } else if (key == QLatin1String("--kills")) {
            o->kills = value.toInt(&ok);
        } else if (key == QLatin1String("--kill-after")) {
            ok = parseRange(value, &o->killMin, &o->killMax);
        } else if (key == QLatin1String("--writers")) {
            for (const QString& name : value.split(QLatin1Char(','))) {
                const std::optional<WriterKind> kind = writerKindFromName(name);
                ok = ok && kind.has_value();
                if (kind)
                    o->writers.append(*kind);
            }
        } else if (key == QLatin1String("--batch")) {
            ok = parseRange(value, &low, &high) && low >= 1;
            o->batchMin = int(low);
            o->batchMax = int(high);
        } else if (key == QLatin1String("--drain")) {
            o->drain = value.toDouble(&ok);
        } else if (key == QLatin1String("--seed")) {
            o->seed = value.toUInt(&ok);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "pq_soak: bad option %s %s\n", qPrintable(key), qPrintable(value));
            return false;
        }
    }
    return !o->modes.isEmpty();
}

void sleepMs(int ms) {
    timespec left{ms / 1000, long(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

QString statusText(int status) {
    if (WIFEXITED(status))
        return QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return QStringLiteral("signal %1").arg(WTERMSIG(status));
    return QStringLiteral("status %1").arg(status);
}

// A copy of the program under test, started offscreen from `exe` with its output going
// to `output`; the current directory is another folder, as the program must find its
// files beside itself.
pid_t startProgram(const QString& exe, const QString& cwd, const QString& output) {
    const QByteArray exeName = QFile::encodeName(exe);
    const QByteArray cwdName = QFile::encodeName(cwd);
    const QByteArray outName = QFile::encodeName(output);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outName.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::chdir(cwdName.constData()) != 0)
        ::_exit(127);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::execl(exeName.constData(), "pQuellisardo", static_cast<char*>(nullptr));
    ::_exit(127);
}

// True when the process has ended; its wait status goes to `status`.
bool hasEnded(pid_t pid, int* status) {
    return ::waitpid(pid, status, WNOHANG) == pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Ends a copy that is idle (every source converted): SIGTERM, and SIGKILL when that
// is not enough within a few seconds.
int endProgram(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (hasEnded(pid, &status))
            return status;
        sleepMs(50);
    }
    ::kill(pid, SIGKILL);
    return waitFor(pid);
}

// Sites 0..n-1 in the automatic run, each deleting its source after conversion and
// keeping the first two fields and the third.
QByteArray settingsImage(const std::vector<SiteFeed>& feeds) {
    std::vector<std::pair<int, test::Site>> sites;
    for (const SiteFeed& feed : feeds)
        sites.emplace_back(feed.site, test::site({.name = QStringLiteral("site %1").arg(feed.site),
                                                  .start = QStringLiteral("1"),
                                                  .count = QStringLiteral("1"),
                                                  .source = feed.source,
                                                  .save1 = feed.results[0],
                                                  .save2 = feed.results[1],
                                                  .autoRun = true,
                                                  .deleteSource = true}));
    return test::settingsImage(sites);
}

struct Outcome {
    QString mode;
    qint64 fed = 0;
    FileCount both; // summed over both result files of every site
    qint64 left = 0;
    int differing = 0;
    int sites = 0;
    bool passed = false;
};

class ModeRun {
public:
    ModeRun(const ModeInfo& info, const Options& o, const QString& root, unsigned seed)
        : m_info(info), m_o(o), m_folder(root + QLatin1Char('/') + QLatin1String(info.name)),
          m_random(seed), m_seed(seed) {
        m_kinds = o.writers.isEmpty() ? info.writers : o.writers;
        m_batchMin = o.batchMin > 0 ? o.batchMin : info.batchMin;
        m_batchMax = o.batchMax > 0 ? o.batchMax : info.batchMax;
        m_seconds = o.seconds >= 0 ? o.seconds : info.seconds;
    }

    Outcome run() {
        Outcome outcome;
        outcome.mode = QLatin1String(m_info.name);
        if (!setUp()) {
            std::fprintf(stderr, "soak %s: cannot set up %s\n", m_info.name, qPrintable(m_folder));
            return outcome;
        }
        QElapsedTimer clock;
        clock.start();
        if (!startWriters())
            return outcome;
        switch (m_info.mode) {
        case Mode::NoLock:
            start();
            watch(m_seconds, true);
            break;
        case Mode::Kill:
            killRounds();
            break;
        case Mode::Copies:
            runCopies();
            break;
        }
        const double fedSeconds = clock.elapsed() / 1000.0;
        stopWriters();
        drain();
        for (pid_t pid : m_running)
            endProgram(pid);
        m_running.clear();
        report(outcome, fedSeconds, clock.elapsed() / 1000.0);
        return outcome;
    }

private:
    QString path(const QString& name) const { return m_folder + QLatin1Char('/') + name; }

    bool setUp() {
        QDir(m_folder).removeRecursively();
        for (const char* sub : {"in", "out", "stage", "ledger", "cwd"})
            if (!QDir().mkpath(path(QLatin1String(sub))))
                return false;
        // Result files elsewhere: on another file system, as a share or a stick would be.
        const QString out = m_o.results.isEmpty()
                                ? path(QStringLiteral("out"))
                                : m_o.results + QLatin1Char('/') + QLatin1String(m_info.name);
        if (!m_o.results.isEmpty() && (!QDir(out).removeRecursively() || !QDir().mkpath(out)))
            return false;
        m_exe = path(QStringLiteral("pQuellisardo"));
        if (!QFile::copy(m_o.program, m_exe))
            return false;
        for (int i = 0; i < m_o.sites; ++i) {
            SiteFeed feed;
            feed.site = i;
            feed.source = path(QStringLiteral("in/%1.txt").arg(i));
            feed.results[0] = out + QStringLiteral("/%1-1.txt").arg(i);
            feed.results[1] = out + QStringLiteral("/%1-2.txt").arg(i);
            feed.writers.append(i);
            feed.ledgers.append(path(QStringLiteral("ledger/w%1.txt").arg(i)));
            m_feeds.push_back(feed);
        }
        return test::writeFile(path(QStringLiteral("Setting.dat")), settingsImage(m_feeds));
    }

    WriterKind kindOf(int site) const { return m_kinds[site % m_kinds.size()]; }

    bool startWriters() {
        for (const SiteFeed& feed : m_feeds) {
            WriterPlan plan;
            plan.kind = kindOf(feed.site);
            plan.id = feed.writers.first();
            plan.source = feed.source;
            plan.stage = path(QStringLiteral("stage"));
            plan.ledger = feed.ledgers.first();
            plan.batchMin = m_batchMin;
            plan.batchMax = m_batchMax;
            plan.seed = m_seed * 1000u + unsigned(feed.site);
            const pid_t pid = spawnWriter(plan);
            if (pid < 0) {
                std::fprintf(stderr, "soak %s: cannot start a writer\n", m_info.name);
                stopWriters();
                return false;
            }
            m_writers.push_back(pid);
        }
        return true;
    }

    void stopWriters() {
        for (pid_t pid : m_writers)
            askWriterToStop(pid);
        for (pid_t pid : m_writers) {
            const int status = waitForWriter(pid);
            if (status != 0) {
                ++m_writerFailures;
                std::fprintf(stderr, "soak %s: a writer ended with %d\n", m_info.name, status);
            }
        }
        m_writers.clear();
    }

    void start() {
        m_running.push_back(
            startProgram(m_exe, path(QStringLiteral("cwd")), path(QStringLiteral("output.txt"))));
        ++m_starts;
    }

    // Copies that ended by themselves are noted; `restart` starts another in their place.
    void reapEnded(bool restart) {
        for (size_t i = 0; i < m_running.size();) {
            int status = 0;
            if (!hasEnded(m_running[i], &status)) {
                ++i;
                continue;
            }
            m_selfEnded.append(statusText(status));
            m_running.erase(m_running.begin() + qsizetype(i));
            if (restart)
                start();
        }
    }

    void watch(double seconds, bool restart) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < qint64(seconds * 1000)) {
            sleepMs(100);
            reapEnded(restart);
        }
    }

    // Two copies whose ticks drift apart can settle half a second out of step and never
    // meet. Now and then one of them is held (SIGSTOP) for 0.1-0.9 s, as a busy machine
    // may hold it, and let go (SIGCONT): their ticks keep meeting at new moments.
    void runCopies() {
        start();
        start();
        QElapsedTimer clock;
        clock.start();
        qint64 nextHold = 2000 + m_random() % 3000;
        while (clock.elapsed() < qint64(m_seconds * 1000)) {
            sleepMs(100);
            reapEnded(false);
            if (clock.elapsed() < nextHold || m_running.size() < 2)
                continue;
            const pid_t pid = m_running[m_random() % 2];
            ::kill(pid, SIGSTOP);
            sleepMs(100 + int(m_random() % 801));
            ::kill(pid, SIGCONT);
            ++m_holds;
            nextHold = clock.elapsed() + 2000 + m_random() % 3000;
        }
    }

    qint64 firstResultBytes() const {
        qint64 total = 0;
        for (const SiteFeed& feed : m_feeds) {
            struct stat st {};
            if (::stat(QFile::encodeName(feed.results[0]).constData(), &st) == 0)
                total += st.st_size;
        }
        return total;
    }

    // Every second round aims its kill: it comes 0-20 ms after a first result file grew,
    // so inside or just after a conversion, where a kill does its harm. The other rounds
    // kill at a moment drawn from --kill-after.
    void killRounds() {
        std::uniform_int_distribution<int> after(int(m_o.killMin * 1000), int(m_o.killMax * 1000));
        for (int k = 0; k < m_o.kills; ++k) {
            const bool aimed = k % 2 == 1;
            const qint64 before = aimed ? firstResultBytes() : 0;
            start();
            const pid_t pid = m_running.back();
            QElapsedTimer clock;
            clock.start();
            int ms = aimed ? int(m_o.killMax * 1000) : after(m_random);
            int status = 0;
            bool ended = false;
            bool grew = false;
            while (!ended && clock.elapsed() < ms) {
                sleepMs(aimed ? 1 : std::min(20, int(ms - clock.elapsed()) + 1));
                ended = hasEnded(pid, &status);
                if (aimed && !grew && firstResultBytes() != before) {
                    grew = true;
                    ms = int(clock.elapsed()) + int(m_random() % 21);
                }
            }
            if (!ended) {
                ::kill(pid, SIGKILL);
                status = waitFor(pid);
                ++m_kills;
                m_aimedKills += grew;
            } else {
                m_selfEnded.append(statusText(status));
            }
            m_running.pop_back();
            if ((k + 1) % 20 == 0) {
                std::printf("soak %s: %d kills\n", m_info.name, k + 1);
                std::fflush(stdout);
            }
        }
    }

    bool sourcesLeft() const {
        for (const SiteFeed& feed : m_feeds)
            if (QFileInfo::exists(feed.source))
                return true;
        return false;
    }

    // One copy (or the copies still running) converts what is left.
    void drain() {
        if (m_running.empty())
            start();
        QElapsedTimer clock;
        clock.start();
        while (sourcesLeft() && clock.elapsed() < qint64(m_o.drain * 1000)) {
            sleepMs(200);
            reapEnded(false);
            if (m_running.empty())
                start();
        }
        m_drainSeconds = clock.elapsed() / 1000.0;
    }

    void report(Outcome& outcome, double fedSeconds, double totalSeconds) {
        QStringList kinds;
        for (WriterKind k : m_kinds)
            kinds.append(writerKindName(k));
        std::printf("soak %s: %d sites, writers %s (batches %d-%d lines), seed %u\n", m_info.name,
                    m_o.sites, qPrintable(kinds.join(QLatin1Char(','))), m_batchMin, m_batchMax,
                    m_seed);
        std::printf("soak %s: fed for %.1f s, drained in %.1f s (%.1f s in all); program "
                    "started %d times, killed %d times (%d just after a result file grew), held "
                    "%d times, ended by itself %lld times%s%s\n",
                    m_info.name, fedSeconds, m_drainSeconds, totalSeconds, m_starts, m_kills,
                    m_aimedKills, m_holds, qint64(m_selfEnded.size()),
                    m_selfEnded.isEmpty() ? "" : ": ",
                    qPrintable(m_selfEnded.join(QStringLiteral(", "))));
        outcome.sites = m_o.sites;
        for (const SiteFeed& feed : m_feeds) {
            const SiteCount c = countSite(feed);
            outcome.fed += c.fed;
            outcome.left += c.leftInSource;
            outcome.differing += !c.identical;
            for (const FileCount& f : c.files) {
                outcome.both.found += f.found;
                outcome.both.lost += f.lost;
                outcome.both.doubled += f.doubled;
                outcome.both.garbled += f.garbled;
            }
            const bool clean = c.identical && c.leftInSource == 0 &&
                               c.files[0].lost + c.files[0].doubled + c.files[0].garbled +
                                       c.files[1].lost + c.files[1].doubled + c.files[1].garbled ==
                                   0;
            if (clean)
                continue;
            std::printf("soak %s:   site %d (%s): fed %lld; result file 1: lost %lld, "
                        "doubled %lld, garbled %lld; result file 2: lost %lld, doubled %lld, "
                        "garbled %lld; %s; %lld lines left in its source\n",
                        m_info.name, feed.site, qPrintable(writerKindName(kindOf(feed.site))),
                        c.fed, c.files[0].lost, c.files[0].doubled, c.files[0].garbled,
                        c.files[1].lost, c.files[1].doubled, c.files[1].garbled,
                        c.identical ? "result files identical" : "result files DIFFER",
                        c.leftInSource);
        }
        qint64 logLines = 0;
        qint64 sharing = 0;
        for (const QByteArray& line :
             test::readFile(path(QStringLiteral("LogFile.Log"))).split('\n')) {
            logLines += !line.trimmed().isEmpty();
            sharing += line.contains("being used by another process");
        }
        std::printf("soak %s: log: %lld entries, %lld of them sharing conflicts\n", m_info.name,
                    logLines, sharing);
        std::printf("soak %s: lines fed %lld; line copies in both result files: found %lld, "
                    "lost %lld, doubled %lld, garbled %lld; left in sources %lld; sites whose "
                    "result files differ: %d of %d\n",
                    m_info.name, outcome.fed, outcome.both.found, outcome.both.lost,
                    outcome.both.doubled, outcome.both.garbled, outcome.left, outcome.differing,
                    outcome.sites);
        // In the copies setting a copy may refuse to run beside another; anywhere else a
        // copy that ends by itself has failed.
        const bool selfEndedOk = m_info.mode == Mode::Copies || m_selfEnded.isEmpty();
        outcome.passed = outcome.fed > 0 && outcome.both.lost == 0 && outcome.both.doubled == 0 &&
                         outcome.both.garbled == 0 && outcome.left == 0 && outcome.differing == 0 &&
                         m_writerFailures == 0 && selfEndedOk;
        std::printf("soak %s: %s\n", m_info.name, outcome.passed ? "passed" : "FAILED");
        std::fflush(stdout);
    }

    const ModeInfo m_info;
    const Options& m_o;
    const QString m_folder;
    std::mt19937 m_random;
    const unsigned m_seed;
    QList<WriterKind> m_kinds;
    int m_batchMin = 1;
    int m_batchMax = 1;
    double m_seconds = 0;
    QString m_exe;
    std::vector<SiteFeed> m_feeds;
    std::vector<pid_t> m_writers;
    std::vector<pid_t> m_running;
    QStringList m_selfEnded;
    int m_writerFailures = 0;
    int m_starts = 0;
    int m_kills = 0;
    int m_aimedKills = 0;
    int m_holds = 0;
    double m_drainSeconds = 0;
};

} // namespace

int programSoakMain(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    if (o.program.isEmpty()) // beside this executable in the build tree
        o.program =
            QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath() +
            QStringLiteral("/../app/pQuellisardo");
    o.program = QFileInfo(o.program).canonicalFilePath();
    if (o.program.isEmpty() || !QFileInfo(o.program).isExecutable()) {
        std::fprintf(stderr, "pq_soak: no program to test (--program)\n");
        return 2;
    }
    if (o.seed == 0)
        o.seed = unsigned(std::time(nullptr));
    // The paths of sources and result files must fit a string field of the settings.
    QTemporaryDir scratch;
    const QString root = o.folder.isEmpty() ? scratch.path() : o.folder;
    if (!QDir().mkpath(root) || root.size() > 180) {
        std::fprintf(stderr, "pq_soak: unusable folder %s\n", qPrintable(root));
        return 2;
    }
    std::printf("soak: program %s, folder %s\n", qPrintable(o.program), qPrintable(root));
    QList<Outcome> outcomes;
    for (qsizetype i = 0; i < o.modes.size(); ++i)
        outcomes.append(ModeRun(o.modes[i], o, root, o.seed + unsigned(i)).run());
    bool passed = true;
    std::printf("soak: %-7s %10s %10s %9s %9s %8s %6s %9s\n", "mode", "fed", "found", "lost",
                "doubled", "garbled", "left", "differ");
    for (const Outcome& r : outcomes) {
        std::printf("soak: %-7s %10lld %10lld %9lld %9lld %8lld %6lld %6d/%-2d %s\n",
                    qPrintable(r.mode), r.fed, r.both.found, r.both.lost, r.both.doubled,
                    r.both.garbled, r.left, r.differing, r.sites, r.passed ? "passed" : "FAILED");
        passed = passed && r.passed;
    }
    return passed ? 0 : 1;
}

} // namespace pq::soak
