#include "writers.h"

#include "records.h"
#include "writeall.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pq::soak {

namespace {

struct KindName {
    WriterKind kind;
    const char* name;
};
constexpr KindName KindNames[] = {
    {WriterKind::Line, "line"},         {WriterKind::Burst, "burst"},  {WriterKind::Split, "split"},
    {WriterKind::Flock, "flock"},       {WriterKind::Batch, "batch"},  {WriterKind::Held, "held"},
    {WriterKind::Rotating, "rotating"}, {WriterKind::Syslog, "syslog"}};

volatile sig_atomic_t stopRequested = 0;
void onStopRequest(int) {
    stopRequested = 1;
}

// Sleeps `ms` milliseconds. A stop request cuts the pause short unless the writer is in
// the middle of a line (`evenWhenStopping`): a logger that is told to end still ends
// its line.
void pauseMs(int ms, bool evenWhenStopping = false) {
    timespec left{ms / 1000, long(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR)
        if (stopRequested && !evenWhenStopping)
            return;
}

int openForAppend(const QByteArray& path) {
    return ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

class Writer {
public:
    explicit Writer(const WriterPlan& plan)
        : m_plan(plan), m_path(QFile::encodeName(plan.source)), m_random(plan.seed) {}

    int run() {
        m_ledger = std::fopen(QFile::encodeName(m_plan.ledger).constData(), "w");
        if (!m_ledger)
            return 2;
        bool ok = true;
        while (ok && !stopRequested) {
            switch (m_plan.kind) {
            case WriterKind::Line:
                ok = lineByLine();
                break;
            case WriterKind::Burst:
                ok = burst();
                break;
            case WriterKind::Split:
                ok = split();
                break;
            case WriterKind::Flock:
                ok = flockDrop();
                break;
            case WriterKind::Batch:
                ok = batch();
                break;
            case WriterKind::Held:
                ok = held();
                break;
            case WriterKind::Rotating:
                ok = rotating();
                break;
            case WriterKind::Syslog:
                ok = syslog();
                break;
            }
        }
        if (m_held >= 0) {
            ok = ::close(m_held) == 0 && ok;
            std::fprintf(m_ledger, "closed %lld\n", monotonicNs());
        }
        if (m_logger > 0) {
            // Its input closed, the logger sends what it has read and ends.
            ::close(m_loggerInput);
            int status = 0;
            while (::waitpid(m_logger, &status, 0) < 0 && errno == EINTR) {
            }
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return std::fclose(m_ledger) == 0 && ok ? 0 : 3;
    }

private:
    int between(int low, int high) { return low + int(m_random() % unsigned(high - low + 1)); }

    QByteArray nextLine() { return recordLine(m_plan.id, m_next, m_random); }

    // `written`: when the lines' last byte was written (or the batch put in place).
    void noteFed(qint64 count, qint64 written) {
        for (qint64 i = 0; i < count; ++i)
            std::fprintf(m_ledger, "%lld %lld\n", m_next + i, written);
        std::fflush(m_ledger);
        m_next += count;
    }

    bool lineByLine() {
        const QByteArray line = nextLine();
        const int fd = openForAppend(m_path);
        if (fd < 0)
            return false;
        const bool ok = writeAll(fd, line);
        const qint64 written = monotonicNs();
        ::close(fd);
        if (ok)
            noteFed(1, written);
        pauseMs(between(5, 50));
        return ok;
    }

    bool burst() {
        const int fd = openForAppend(m_path);
        if (fd < 0)
            return false;
        const int count = between(2, 20);
        bool ok = true;
        for (int i = 0; ok && i < count && !stopRequested; ++i) {
            ok = writeAll(fd, nextLine());
            if (ok)
                noteFed(1, monotonicNs());
            pauseMs(between(1, 30));
        }
        ::close(fd);
        pauseMs(between(20, 200));
        return ok;
    }

    bool split() {
        const QByteArray line = nextLine();
        const int fd = openForAppend(m_path);
        if (fd < 0)
            return false;
        const int cut = between(1, int(line.size()) - 1);
        bool ok = writeAll(fd, line.constData(), cut);
        pauseMs(between(1, 50), true);
        ok = ok && writeAll(fd, line.constData() + cut, line.size() - cut);
        const qint64 written = monotonicNs();
        ::close(fd);
        if (ok)
            noteFed(1, written);
        pauseMs(between(0, 30));
        return ok;
    }

    // The file stays open from the first line to the end of the run, as a logger's does.
    bool held(int pauseLow = 50, int pauseHigh = 300) {
        if (m_held < 0)
            m_held = openForAppend(m_path);
        if (m_held < 0)
            return false;
        const QByteArray line = nextLine();
        const int cut = between(1, int(line.size()) - 1);
        bool ok = writeAll(m_held, line.constData(), cut);
        pauseMs(between(2, 10), true);
        ok = ok && writeAll(m_held, line.constData() + cut, line.size() - cut);
        if (ok)
            noteFed(1, monotonicNs());
        pauseMs(between(pauseLow, pauseHigh));
        return ok;
    }

    // A logger whose file is rotated the way that loses nothing: renamed away, written on
    // until the logger is told to reopen, then a new file under the name.
    bool rotating() {
        const qint64 now = monotonicNs();
        const auto fromNow = [&](int low, int high) {
            return now + qint64(between(low, high)) * 1000000;
        };
        if (m_rotateAt == 0)
            m_rotateAt = fromNow(2000, 4000);
        if (m_reopenAt == 0 && m_held >= 0 && now >= m_rotateAt) {
            const QByteArray away = m_path + '.' + QByteArray::number(++m_rotations);
            if (::rename(m_path.constData(), away.constData()) != 0)
                return false;
            m_reopenAt = fromNow(100, 600);
        }
        if (m_reopenAt != 0 && now >= m_reopenAt) {
            if (::close(std::exchange(m_held, -1)) != 0)
                return false;
            m_reopenAt = 0;
            m_rotateAt = fromNow(2000, 4000);
        }
        return held(20, 60);
    }

    bool syslog() {
        if (m_logger <= 0 && !startLogger())
            return false;
        QByteArray line = nextLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1); // the daemon ends each message with its own line break
        line += '\n';
        if (!writeAll(m_loggerInput, line))
            return false;
        noteFed(1, monotonicNs());
        pauseMs(between(50, 300));
        return true;
    }

    bool startLogger() {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return false;
        const QByteArray socket = QFile::encodeName(m_plan.stage);
        const QByteArray tag = QByteArray::number(m_plan.id);
        m_logger = ::fork();
        if (m_logger == 0) {
            if (::dup2(pipe[0], 0) < 0)
                ::_exit(127);
            ::execlp("logger", "logger", "-u", socket.constData(), "-t", tag.constData(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe[0]);
        m_loggerInput = pipe[1];
        return m_logger > 0;
    }

    QByteArray drop() {
        const int count = between(m_plan.batchMin, m_plan.batchMax);
        QByteArray lines;
        for (int i = 0; i < count; ++i)
            lines += recordLine(m_plan.id, m_next + i, m_random);
        m_dropCount = count;
        return lines;
    }

    // The lock is taken on the file that stands under the path once it is held: a file
    // deleted between the open and the lock is left, and the path opened anew.
    bool flockDrop() {
        const QByteArray lines = drop();
        for (;;) {
            const int fd = openForAppend(m_path);
            if (fd < 0)
                return false;
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd, &held) != 0 || ::stat(m_path.constData(), &named) != 0 ||
                held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
                ::close(fd);
                continue;
            }
            const bool ok = writeAll(fd, lines);
            const qint64 written = monotonicNs();
            ::close(fd);
            if (!ok)
                return false;
            noteFed(m_dropCount, written);
            pauseMs(between(50, 250));
            return true;
        }
    }

    // Written whole elsewhere first, then put in place: by a rename that refuses to
    // replace a file, or by a hard link. While a file stands under the path the batch
    // waits, as a logger that drops whole files waits for the consumer to take the last.
    bool batch() {
        const QByteArray lines = drop();
        const QByteArray part = QFile::encodeName(m_plan.stage) + "/w" +
                                QByteArray::number(m_plan.id) + "-" + QByteArray::number(m_next) +
                                ".part";
        const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const bool written = writeAll(fd, lines) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written)
            return false;
        while (!stopRequested) {
            const bool byLink = m_random() % 2 == 0;
            const int rc = byLink ? ::link(part.constData(), m_path.constData())
                                  : ::renameat2(AT_FDCWD, part.constData(), AT_FDCWD,
                                                m_path.constData(), RENAME_NOREPLACE);
            if (rc == 0) {
                const qint64 placed = monotonicNs();
                if (byLink)
                    ::unlink(part.constData());
                noteFed(m_dropCount, placed);
                return true;
            }
            if (errno != EEXIST && errno != EINTR)
                return false;
            pauseMs(between(10, 50));
        }
        ::unlink(part.constData()); // never placed, never noted as fed
        return true;
    }

    const WriterPlan m_plan;
    const QByteArray m_path;
    std::mt19937 m_random;
    FILE* m_ledger = nullptr;
    qint64 m_next = 0;
    int m_dropCount = 0;
    int m_held = -1; // Held: the file, open for the whole run
    // Rotating: when the file is next renamed away, when the name is opened anew (0: not
    // under way), and how many renames so far.
    qint64 m_rotateAt = 0;
    qint64 m_reopenAt = 0;
    int m_rotations = 0;
    // Syslog: the logger process and the pipe that feeds it.
    pid_t m_logger = -1;
    int m_loggerInput = -1;
};

} // namespace

std::optional<WriterKind> writerKindFromName(const QString& name) {
    for (const KindName& k : KindNames)
        if (name == QLatin1String(k.name))
            return k.kind;
    return std::nullopt;
}

QString writerKindName(WriterKind kind) {
    for (const KindName& k : KindNames)
        if (k.kind == kind)
            return QLatin1String(k.name);
    return QString();
}

qint64 monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

pid_t spawnWriter(const WriterPlan& plan) {
    const QList<QByteArray> args{"pq_soak",
                                 "--writer",
                                 writerKindName(plan.kind).toLatin1(),
                                 QByteArray::number(plan.id),
                                 QByteArray::number(plan.seed),
                                 QByteArray::number(plan.batchMin),
                                 QByteArray::number(plan.batchMax),
                                 QFile::encodeName(plan.source),
                                 QFile::encodeName(plan.stage),
                                 QFile::encodeName(plan.ledger)};
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    // SIGTERM stays blocked until the writer has its handler: a stop request that came
    // earlier would end it without its ledger.
    sigset_t term;
    sigset_t before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &before);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

void askWriterToStop(pid_t pid) {
    ::kill(pid, SIGTERM);
}

int waitForWriter(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int writerMain(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "pq_soak --writer: kind id seed min max source stage ledger\n");
        return 2;
    }
    struct sigaction stop {};
    stop.sa_handler = onStopRequest; // no SA_RESTART: a pause ends at once
    ::sigaction(SIGTERM, &stop, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
    WriterPlan plan;
    const std::optional<WriterKind> kind = writerKindFromName(QString::fromLatin1(argv[0]));
    if (!kind)
        return 2;
    plan.kind = *kind;
    plan.id = std::atoi(argv[1]);
    plan.seed = unsigned(std::strtoul(argv[2], nullptr, 10));
    plan.batchMin = std::max(1, std::atoi(argv[3]));
    plan.batchMax = std::max(plan.batchMin, std::atoi(argv[4]));
    plan.source = QFile::decodeName(argv[5]);
    plan.stage = QFile::decodeName(argv[6]);
    plan.ledger = QFile::decodeName(argv[7]);
    return Writer(plan).run();
}

} // namespace pq::soak
