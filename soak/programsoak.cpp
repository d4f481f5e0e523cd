#include "programsoak.h"

#include "arrivals.h"
#include "syslogd.h"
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

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pq::soak {

namespace {

enum class Mode { NoLock, Kill, Copies, Live, Rotate, Syslog };

// A site's logger, and whether the site keeps its source (all others delete it).
struct SiteKind {
    WriterKind writer = WriterKind::Line;
    bool kept = false;
    QString name() const { return writerKindName(writer) + (kept ? ":kept" : ""); }
    bool operator==(const SiteKind&) const = default;
};

std::optional<SiteKind> siteKindFromName(QString name) {
    SiteKind kind;
    if (name.endsWith(QLatin1String(":kept"))) {
        kind.kept = true;
        name.chop(5);
    }
    const std::optional<WriterKind> writer = writerKindFromName(name);
    if (!writer)
        return std::nullopt;
    kind.writer = *writer;
    return kind;
}

struct ModeInfo {
    Mode mode;
    const char* name;
    double seconds;
    QList<SiteKind> writers;
    int batchMin;
    int batchMax;
    int sites;
};

// Each setting's writers are chosen so that what it finds has one cause: loggers that
// take no lock; kills of a program whose loggers keep to its locks; a second copy fed
// whole batches; lines taken live from files that loggers hold open or keep opening.
const QList<ModeInfo>& modeInfos() {
    using W = WriterKind;
    static const QList<ModeInfo> infos{
        {Mode::NoLock, "nolock", 60, {{W::Line}, {W::Burst}, {W::Split}}, 1, 50, 6},
        {Mode::Kill, "kill", 0, {{W::Flock}, {W::Batch}}, 200, 2000, 6},
        {Mode::Copies, "copies", 40, {{W::Batch}}, 5000, 20000, 6},
        {Mode::Live,
         "live",
         60,
         {{W::Held, true}, {W::Held}, {W::Line}, {W::Burst}, {W::Split}},
         1,
         50,
         10},
        {Mode::Rotate, "rotate", 60, {{W::Rotating, true}, {W::Rotating}}, 1, 50, 6},
        {Mode::Syslog, "rsyslog", 60, {{W::Syslog, true}, {W::Syslog}}, 1, 50, 4},
    };
    return infos;
}

// How often the rsyslog setting rotates its daemon's files: a day's rotation, many times over.
constexpr qint64 RotateEveryMs = 5000;

// The live targets, on a machine with the program's 1 s tick.
constexpr double TargetP99Seconds = 3.0;
constexpr double TargetHeldShare = 0.90;

// The user the program runs as with --other-user: not the loggers' user, so the program
// can take no lease on their files.
const char OtherUser[] = "pqsoak";

struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
    QByteArray name;
};

struct Options {
    QList<ModeInfo> modes;
    QString program;
    QString folder;
    QString results; // where the result files go; empty: beside the sources
    double seconds = -1;
    int sites = -1;
    int kills = 200;
    QList<SiteKind> writers;
    int batchMin = -1;
    int batchMax = -1;
    double killMin = 0.3;
    double killMax = 3.0;
    double drain = 120;
    unsigned seed = 0;
    std::optional<RunAs> otherUser; // the program runs as another user than the loggers
    bool wantOtherUser = false;
};

const char Usage[] =
    "usage: pq_soak --mode nolock,kill,copies,live,rotate,rsyslog [--program PATH]\n"
    "               [--seconds S]\n"
    "               [--sites N] [--kills K] [--kill-after MIN-MAX] [--writers KIND,...]\n"
    "               [--batch MIN-MAX] [--drain S] [--seed N] [--folder F] [--results F]\n"
    "               [--other-user]\n"
    "  writer kinds: line, burst, split (no lock), flock, batch (rename or link),\n"
    "                held (open for the whole run), rotating (held, renamed away every 2-4 s);\n"
    "                syslog (through logger and rsyslogd); KIND:kept for a site that keeps\n"
    "                its source\n"
    "  --other-user: the program runs as the user pqsoak (added when missing; needs root)\n"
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
        if (key == QLatin1String("--other-user")) {
            o->wantOtherUser = true;
            continue;
        }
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
                const std::optional<SiteKind> kind = siteKindFromName(name);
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
// files beside itself. With `as`, it runs as that user (its groups too, and no
// capabilities left, so no lease on files of others).
pid_t startProgram(const QString& exe, const QString& cwd, const QString& output,
                   const std::optional<RunAs>& as) {
    const QByteArray exeName = QFile::encodeName(exe);
    const QByteArray cwdName = QFile::encodeName(cwd);
    const QByteArray outName = QFile::encodeName(output);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outName.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
        ::_exit(127);
    if (as && (::initgroups(as->name.constData(), as->gid) != 0 || ::setgid(as->gid) != 0 ||
               ::setuid(as->uid) != 0)) {
        std::perror("pq_soak: cannot become the other user");
        ::_exit(126);
    }
    if (::chdir(cwdName.constData()) != 0)
        ::_exit(127);
    if (as) {
        ::setenv("HOME", cwdName.constData(), 1); // the loggers' home is not its own
        ::unsetenv("XDG_RUNTIME_DIR");
    }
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

// Sites 0..n-1 in the automatic run, each deleting its source after conversion (unless
// it keeps it) and keeping the first two fields and the third.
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
                                                  .deleteSource = !feed.kept}));
    return test::settingsImage(sites);
}

// Makes `user` exist (a system user without home), as root only. Answers it, or nothing with
// the reason in `why`.
std::optional<RunAs> otherUser(const char* user, QString* why) {
    if (::geteuid() != 0) {
        *why = QStringLiteral("needs root, to add the user %1 and run the program as it")
                   .arg(QLatin1String(user));
        return std::nullopt;
    }
    if (::getpwnam(user) == nullptr) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("useradd", "useradd", "-r", "-M", "-s", "/usr/sbin/nologin", user,
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const int status = waitFor(pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            *why = QStringLiteral("useradd -r %1 failed (%2)")
                       .arg(QLatin1String(user), statusText(status));
            return std::nullopt;
        }
    }
    const passwd* pw = ::getpwnam(user);
    if (pw == nullptr || pw->pw_uid == 0) {
        *why = QStringLiteral("no usable user %1").arg(QLatin1String(user));
        return std::nullopt;
    }
    return RunAs{pw->pw_uid, pw->pw_gid, QByteArray(user)};
}

// Delays in seconds, sorted: the value below which `share` of them lie (nearest rank).
double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty())
        return 0;
    const size_t rank = size_t(std::max(1.0, std::ceil(share * double(sorted.size()))));
    return sorted[std::min(rank, sorted.size()) - 1];
}

// What one kind of site showed in a setting.
struct KindFigures {
    QString kind;
    int sites = 0;
    qint64 fed = 0;
    FileCount both;
    std::vector<double> delays; // seconds from the write to result file 1, sorted
    qint64 arrivedWhileHeld = 0;
    bool held = false;
};

struct Outcome {
    QString mode;
    qint64 fed = 0;
    FileCount both; // summed over both result files of every site
    qint64 left = 0;
    int differing = 0;
    int sites = 0;
    bool passed = false;
    QList<KindFigures> kinds;
    bool timed = false; // delays were measured throughout
};

class ModeRun {
public:
    ModeRun(const ModeInfo& info, const Options& o, const QString& root, unsigned seed)
        : m_info(info), m_o(o),
          m_name(QLatin1String(info.name) + QLatin1String(o.otherUser ? "-otheruser" : "")),
          m_folder(root + QLatin1Char('/') + m_name), m_random(seed), m_seed(seed) {
        m_kinds = o.writers.isEmpty() ? info.writers : o.writers;
        m_batchMin = o.batchMin > 0 ? o.batchMin : info.batchMin;
        m_batchMax = o.batchMax > 0 ? o.batchMax : info.batchMax;
        m_seconds = o.seconds >= 0 ? o.seconds : info.seconds;
        m_sites = o.sites > 0 ? o.sites : info.sites;
        // Arrivals are timed where the watch runs from the first line to the last.
        m_timed = info.mode != Mode::Kill && info.mode != Mode::Copies;
    }

    Outcome run() {
        Outcome outcome;
        outcome.mode = m_name;
        if (!setUp()) {
            std::fprintf(stderr, "soak %s: cannot set up %s\n", name(), qPrintable(m_folder));
            return outcome;
        }
        QElapsedTimer clock;
        clock.start();
        if (!startSyslog() || !startWriters())
            return outcome;
        switch (m_info.mode) {
        case Mode::NoLock:
        case Mode::Live:
        case Mode::Rotate:
        case Mode::Syslog:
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
        // Ended once what the loggers sent is written: its files are then held by no one.
        if (m_syslog)
            m_syslog->stop();
        drain();
        for (pid_t pid : m_running)
            endProgram(pid);
        m_running.clear();
        report(outcome, fedSeconds, clock.elapsed() / 1000.0);
        return outcome;
    }

private:
    QString path(const QString& name) const { return m_folder + QLatin1Char('/') + name; }
    const char* name() const { return m_nameBytes.constData(); }

    bool setUp() {
        QDir(m_folder).removeRecursively();
        for (const char* sub : {"in", "out", "stage", "ledger", "cwd"})
            if (!QDir().mkpath(path(QLatin1String(sub))))
                return false;
        // Result files elsewhere: on another file system, as a share or a stick would be.
        const QString out = m_o.results.isEmpty() ? path(QStringLiteral("out"))
                                                  : m_o.results + QLatin1Char('/') + m_name;
        if (!m_o.results.isEmpty() && (!QDir(out).removeRecursively() || !QDir().mkpath(out)))
            return false;
        m_exe = path(QStringLiteral("pQuellisardo"));
        if (!QFile::copy(m_o.program, m_exe))
            return false;
        for (int i = 0; i < m_sites; ++i) {
            SiteFeed feed;
            feed.site = i;
            feed.kept = kindOf(i).kept;
            feed.source = path(QStringLiteral("in/%1.txt").arg(i));
            feed.results[0] = out + QStringLiteral("/%1-1.txt").arg(i);
            feed.results[1] = out + QStringLiteral("/%1-2.txt").arg(i);
            feed.writers.append(i);
            feed.ledgers.append(path(QStringLiteral("ledger/w%1.txt").arg(i)));
            m_feeds.push_back(feed);
            m_watched.push_back({m_watch.add(feed.results[0], i), m_watch.add(feed.results[1], i)});
        }
        if (!test::writeFile(path(QStringLiteral("Setting.dat")), settingsImage(m_feeds)))
            return false;
        return !m_o.otherUser || shareWithOtherUser(out);
    }

    // The program's folder, its files and the result folder become the other user's; the
    // sources' folder is writable by all (without the sticky bit, which would keep it from
    // deleting the loggers' files). The loggers stay with the user running the soak.
    bool shareWithOtherUser(const QString& out) const {
        const RunAs& as = *m_o.otherUser;
        const auto own = [&](const QString& p) {
            return ::chown(QFile::encodeName(p).constData(), as.uid, as.gid) == 0;
        };
        const auto mode = [](const QString& p, mode_t m) {
            return ::chmod(QFile::encodeName(p).constData(), m) == 0;
        };
        bool ok = mode(QFileInfo(m_folder).absolutePath(), 0755) && own(m_folder) && own(m_exe) &&
                  own(path(QStringLiteral("Setting.dat"))) && own(path(QStringLiteral("cwd"))) &&
                  own(out) && mode(path(QStringLiteral("in")), 0777);
        if (!m_o.results.isEmpty())
            ok = ok && mode(m_o.results, 0755);
        if (!ok)
            std::fprintf(stderr, "soak %s: cannot hand the folders to user %s: %s\n", name(),
                         as.name.constData(), std::strerror(errno));
        return ok;
    }

    SiteKind kindOf(int site) const { return m_kinds[site % m_kinds.size()]; }

    bool startWriters() {
        for (const SiteFeed& feed : m_feeds) {
            WriterPlan plan;
            plan.kind = kindOf(feed.site).writer;
            plan.id = feed.writers.first();
            plan.source = feed.source;
            plan.stage = plan.kind == WriterKind::Syslog ? m_syslog->socket()
                                                         : path(QStringLiteral("stage"));
            plan.ledger = feed.ledgers.first();
            plan.batchMin = m_batchMin;
            plan.batchMax = m_batchMax;
            plan.seed = m_seed * 1000u + unsigned(feed.site);
            const pid_t pid = spawnWriter(plan);
            if (pid < 0) {
                std::fprintf(stderr, "soak %s: cannot start a writer\n", name());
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
                std::fprintf(stderr, "soak %s: a writer ended with %d\n", name(), status);
            }
        }
        m_writers.clear();
    }

    void start() {
        m_running.push_back(startProgram(m_exe, path(QStringLiteral("cwd")),
                                         path(QStringLiteral("output.txt")), m_o.otherUser));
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

    // Sleeps about 100 ms; where arrivals are timed, the result files are polled every
    // 20 ms meanwhile.
    void pause100() {
        if (!m_timed) {
            sleepMs(100);
            return;
        }
        for (int i = 0; i < 5; ++i) {
            sleepMs(20);
            m_watch.poll();
        }
    }

    // Whose rights the running copy has: its user and effective capabilities, as the
    // kernel sees them (a lease on another user's file needs CAP_LEASE).
    void showIdentity() {
        if (m_running.empty())
            return;
        QStringList seen;
        for (const QByteArray& line :
             test::readFile(QStringLiteral("/proc/%1/status").arg(m_running.front())).split('\n'))
            if (line.startsWith("Uid:") || line.startsWith("CapEff:"))
                seen.append(QString::fromLatin1(line.simplified()));
        std::printf("soak %s: the program runs with %s\n", name(),
                    qPrintable(seen.join(QStringLiteral(", "))));
    }

    // The system's logger daemon, for the sites fed through it, in a folder of its own.
    bool startSyslog() {
        const bool wanted = std::any_of(m_kinds.begin(), m_kinds.end(), [](const SiteKind& k) {
            return k.writer == WriterKind::Syslog;
        });
        if (!wanted)
            return true;
        m_syslog = std::make_unique<SyslogDaemon>();
        if (m_syslog->start(path(QStringLiteral("rsyslog")), path(QStringLiteral("in"))))
            return true;
        std::fprintf(stderr, "soak %s: cannot start rsyslogd\n", name());
        return false;
    }

    void watch(double seconds, bool restart) {
        QElapsedTimer clock;
        clock.start();
        bool shown = false;
        qint64 nextRotation = RotateEveryMs;
        while (clock.elapsed() < qint64(seconds * 1000)) {
            pause100();
            reapEnded(restart);
            if (m_syslog && clock.elapsed() >= nextRotation) {
                m_rotationFailures += !m_syslog->rotate();
                ++m_rotations;
                nextRotation += RotateEveryMs;
            }
            if (!shown && clock.elapsed() > 1000) {
                shown = true;
                showIdentity();
            }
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
            pause100();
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
                std::printf("soak %s: %d kills\n", name(), k + 1);
                std::fflush(stdout);
            }
        }
    }

    // Whether both result files of a site hold every line fed to it (seen by the watch).
    bool allDelivered(size_t index) const {
        const std::vector<qint64>& fed = m_ledgers[index].written;
        for (int n = 0; n < 2; ++n) {
            const std::vector<qint64>& seen = m_watch.arrivals(m_watched[index][n]);
            for (size_t seq = 0; seq < fed.size(); ++seq)
                if (fed[seq] >= 0 && (seq >= seen.size() || seen[seq] < 0))
                    return false;
        }
        return true;
    }

    // Whether the drain waits for a site's lines in its result files rather than for its
    // source to be gone: a kept source is never deleted, and a logger that renames its file
    // away leaves files the site never deletes, whose last lines may still be due when the
    // name is empty.
    bool watchedToTheEnd(size_t index) const {
        return m_feeds[index].kept || kindOf(m_feeds[index].site).writer == WriterKind::Rotating;
    }

    // Sources still to be converted: a deleting site's until it is gone, a watched one's
    // until both its result files hold every fed line.
    bool sourcesLeft() {
        for (size_t i = 0; i < m_feeds.size(); ++i) {
            if (!watchedToTheEnd(i) ? QFileInfo::exists(m_feeds[i].source) : !allDelivered(i))
                return true;
        }
        return false;
    }

    // One copy (or the copies still running) converts what is left. A kept source is
    // never deleted, so the result files are watched for its lines; then the program runs
    // two more ticks, long enough to show a line it would convert twice.
    void drain() {
        if (m_running.empty())
            start();
        m_ledgers.clear();
        for (const SiteFeed& feed : m_feeds)
            m_ledgers.push_back(readLedger(feed.ledgers.first()));
        bool anyWatched = false;
        for (size_t i = 0; i < m_feeds.size(); ++i)
            anyWatched = anyWatched || watchedToTheEnd(i);
        const bool timed = m_timed;
        m_timed = timed || anyWatched; // a watched site's lines are seen by the watch
        QElapsedTimer clock;
        clock.start();
        while (sourcesLeft() && clock.elapsed() < qint64(m_o.drain * 1000)) {
            pause100();
            reapEnded(false);
            if (m_running.empty())
                start();
        }
        m_drainSeconds = clock.elapsed() / 1000.0;
        for (int i = 0; i < 20 && anyWatched; ++i)
            pause100();
        if (m_timed)
            m_watch.poll();
        m_timed = timed;
    }

    void report(Outcome& outcome, double fedSeconds, double totalSeconds) {
        QStringList kinds;
        for (const SiteKind& k : m_kinds)
            kinds.append(k.name());
        std::printf("soak %s: %d sites, writers %s (batches %d-%d lines), seed %u%s\n", name(),
                    m_sites, qPrintable(kinds.join(QLatin1Char(','))), m_batchMin, m_batchMax,
                    m_seed,
                    m_o.otherUser ? qPrintable(QStringLiteral(", program run as user %1")
                                                   .arg(QString::fromLatin1(m_o.otherUser->name)))
                                  : "");
        std::printf("soak %s: fed for %.1f s, drained in %.1f s (%.1f s in all); program "
                    "started %d times, killed %d times (%d just after a result file grew), held "
                    "%d times, ended by itself %lld times%s%s\n",
                    name(), fedSeconds, m_drainSeconds, totalSeconds, m_starts, m_kills,
                    m_aimedKills, m_holds, qint64(m_selfEnded.size()),
                    m_selfEnded.isEmpty() ? "" : ": ",
                    qPrintable(m_selfEnded.join(QStringLiteral(", "))));
        if (m_syslog)
            std::printf("soak %s: rsyslogd rotated by logrotate %d times (create, then SIGHUP), "
                        "%d of them failed\n",
                        name(), m_rotations, m_rotationFailures);
        outcome.sites = m_sites;
        outcome.timed = m_timed;
        for (const SiteKind& k : m_kinds) {
            if (std::none_of(outcome.kinds.begin(), outcome.kinds.end(),
                             [&](const KindFigures& f) { return f.kind == k.name(); })) {
                outcome.kinds.append(KindFigures{});
                outcome.kinds.last().kind = k.name();
                outcome.kinds.last().held = k.writer == WriterKind::Held;
            }
        }
        for (size_t index = 0; index < m_feeds.size(); ++index) {
            const SiteFeed& feed = m_feeds[index];
            const SiteCount c = countSite(feed);
            KindFigures& figures = *std::find_if(
                outcome.kinds.begin(), outcome.kinds.end(),
                [&](const KindFigures& f) { return f.kind == kindOf(feed.site).name(); });
            ++figures.sites;
            figures.fed += c.fed;
            outcome.fed += c.fed;
            outcome.left += c.leftInSource;
            outcome.differing += !c.identical;
            for (const FileCount& f : c.files) {
                for (FileCount* sum : {&outcome.both, &figures.both}) {
                    sum->found += f.found;
                    sum->lost += f.lost;
                    sum->doubled += f.doubled;
                    sum->garbled += f.garbled;
                }
            }
            if (m_timed) {
                // From the write of a line's last byte to its first sight in result file 1.
                const Ledger ledger = readLedger(feed.ledgers.first());
                const std::vector<qint64>& seen = m_watch.arrivals(m_watched[index][0]);
                for (size_t seq = 0; seq < ledger.written.size() && seq < seen.size(); ++seq) {
                    if (ledger.written[seq] < 0 || seen[seq] < 0)
                        continue;
                    figures.delays.push_back(double(seen[seq] - ledger.written[seq]) / 1e9);
                    figures.arrivedWhileHeld += ledger.closed >= 0 && seen[seq] < ledger.closed;
                }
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
                        name(), feed.site, qPrintable(kindOf(feed.site).name()), c.fed,
                        c.files[0].lost, c.files[0].doubled, c.files[0].garbled, c.files[1].lost,
                        c.files[1].doubled, c.files[1].garbled,
                        c.identical ? "result files identical" : "result files DIFFER",
                        c.leftInSource);
        }
        for (KindFigures& f : outcome.kinds)
            std::sort(f.delays.begin(), f.delays.end());
        qint64 logLines = 0;
        qint64 sharing = 0;
        for (const QByteArray& line :
             test::readFile(path(QStringLiteral("LogFile.Log"))).split('\n')) {
            logLines += !line.trimmed().isEmpty();
            sharing += line.contains("being used by another process");
        }
        std::printf("soak %s: log: %lld entries, %lld of them sharing conflicts\n", name(),
                    logLines, sharing);
        std::printf("soak %s: %-13s %5s %8s %6s %7s %7s %8s %8s %8s %s\n", name(), "writer",
                    "sites", "fed", "lost", "doubled", "garbled", "p50 s", "p99 s", "max s",
                    "arrived while held");
        for (const KindFigures& f : outcome.kinds) {
            QString share;
            if (f.held && f.fed > 0)
                share = QStringLiteral("%1 of %2 (%3%)")
                            .arg(f.arrivedWhileHeld)
                            .arg(f.fed)
                            .arg(100.0 * double(f.arrivedWhileHeld) / double(f.fed), 0, 'f', 1);
            const auto delay = [&](double share) {
                return m_timed && !f.delays.empty()
                           ? QString::number(percentile(f.delays, share), 'f', 3)
                           : QStringLiteral("-");
            };
            std::printf("soak %s: %-13s %5d %8lld %6lld %7lld %7lld %8s %8s %8s %s\n", name(),
                        qPrintable(f.kind), f.sites, f.fed, f.both.lost, f.both.doubled,
                        f.both.garbled, qPrintable(delay(0.5)), qPrintable(delay(0.99)),
                        qPrintable(delay(1.0)), qPrintable(share));
        }
        if (m_timed)
            std::printf("soak %s: (lost, doubled, garbled: line copies in both result files; "
                        "delays: write of a line's last byte to its first sight in result "
                        "file 1, polled every 20 ms, %lld polls)\n",
                        name(), m_watch.polls());
        std::printf("soak %s: lines fed %lld; line copies in both result files: found %lld, "
                    "lost %lld, doubled %lld, garbled %lld; left in sources %lld; sites whose "
                    "result files differ: %d of %d\n",
                    name(), outcome.fed, outcome.both.found, outcome.both.lost,
                    outcome.both.doubled, outcome.both.garbled, outcome.left, outcome.differing,
                    outcome.sites);
        // In the copies setting a copy may refuse to run beside another; anywhere else a
        // copy that ends by itself has failed.
        const bool selfEndedOk = m_info.mode == Mode::Copies || m_selfEnded.isEmpty();
        outcome.passed = outcome.fed > 0 && outcome.both.lost == 0 && outcome.both.doubled == 0 &&
                         outcome.both.garbled == 0 && outcome.left == 0 && outcome.differing == 0 &&
                         m_writerFailures == 0 && m_rotationFailures == 0 && selfEndedOk;
        if (m_info.mode == Mode::Live || m_info.mode == Mode::Rotate || m_info.mode == Mode::Syslog)
            outcome.passed = verdicts(outcome) && outcome.passed;
        std::printf("soak %s: %s\n", name(), outcome.passed ? "passed" : "FAILED");
        std::fflush(stdout);
    }

    // The live targets, one verdict each; true when every one is met.
    bool verdicts(const Outcome& outcome) const {
        bool all = true;
        const auto verdict = [&](bool met, const QString& what) {
            all = all && met;
            std::printf("soak %s: target %s: %s\n", name(), qPrintable(what),
                        met ? "met" : "MISSED");
        };
        for (const KindFigures& f : outcome.kinds) {
            const double p99 = percentile(f.delays, 0.99);
            verdict(!f.delays.empty() && p99 <= TargetP99Seconds,
                    QStringLiteral("%1 p99 delay <= %2 s (%3 s)")
                        .arg(f.kind)
                        .arg(TargetP99Seconds)
                        .arg(p99, 0, 'f', 3));
            if (f.held) {
                const double share = f.fed > 0 ? double(f.arrivedWhileHeld) / double(f.fed) : 0;
                verdict(share >= TargetHeldShare,
                        QStringLiteral("%1 lines arrived while held >= %2% (%3%)")
                            .arg(f.kind)
                            .arg(TargetHeldShare * 100)
                            .arg(share * 100, 0, 'f', 1));
            }
        }
        verdict(outcome.fed > 0 &&
                    outcome.both.lost + outcome.both.doubled + outcome.both.garbled == 0,
                QStringLiteral("0 lost, 0 doubled, 0 garbled (%1, %2, %3)")
                    .arg(outcome.both.lost)
                    .arg(outcome.both.doubled)
                    .arg(outcome.both.garbled));
        return all;
    }

    const ModeInfo m_info;
    const Options& m_o;
    const QString m_name;
    const QByteArray m_nameBytes = m_name.toLocal8Bit();
    const QString m_folder;
    std::mt19937 m_random;
    const unsigned m_seed;
    QList<SiteKind> m_kinds;
    int m_sites = 6;
    bool m_timed = false;
    ArrivalWatch m_watch;
    std::vector<std::array<int, 2>> m_watched; // per site: its result files in m_watch
    std::vector<Ledger> m_ledgers;             // per site, read when the loggers ended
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
    std::unique_ptr<SyslogDaemon> m_syslog;
    int m_rotations = 0;
    int m_rotationFailures = 0;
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
    if (o.wantOtherUser) {
        QString why;
        o.otherUser = otherUser(OtherUser, &why);
        if (!o.otherUser) {
            std::printf("pq_soak: --other-user skipped: %s\n", qPrintable(why));
            return 77;
        }
    }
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
    std::printf("soak: %-16s %10s %10s %9s %9s %8s %6s %9s\n", "mode", "fed", "found", "lost",
                "doubled", "garbled", "left", "differ");
    for (const Outcome& r : outcomes) {
        std::printf("soak: %-16s %10lld %10lld %9lld %9lld %8lld %6lld %6d/%-2d %s\n",
                    qPrintable(r.mode), r.fed, r.both.found, r.both.lost, r.both.doubled,
                    r.both.garbled, r.left, r.differing, r.sites, r.passed ? "passed" : "FAILED");
        passed = passed && r.passed;
    }
    return passed ? 0 : 1;
}

} // namespace pq::soak
