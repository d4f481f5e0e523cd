/*
 * Runs the program as a separate process in its data folder and times its conversions from
 * outside. A watcher thread stamps inotify events for the source's name; convert() arms it, links
 * a source in, polls for the interval and then waits through /proc until the process is idle, so
 * that one conversion's leftover work does not run into the next. The watch is set up before the
 * program starts, so that no event can be missed. The two time stamps are shared between the
 * threads under a mutex.
 */
#include "programrun.h"

#include "support/programrun.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace pq::bench {

namespace {

QByteArray procFile(qint64 pid, const QString& name) {
    // An unreadable file gives an empty array, which is also what a process that has gone looks
    // like; the callers decide whether that is an error.
    QFile f(QStringLiteral("/proc/%1/").arg(pid) + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The fields of /proc/PID/stat after the command name (which may hold spaces): the
// state first.
QList<QByteArray> statFields(qint64 pid) {
    const QByteArray stat = procFile(pid, QStringLiteral("stat"));
    // The last parenthesis, because the name may hold one itself: `42 (a) b) S 1` must give `S 1`.
    // The + 2 skips the parenthesis and the space after it.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    return stat.mid(close + 2).trimmed().split(' ');
}

std::int64_t steadyNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

QString programPath() {
    // PQ_BENCH_PROGRAM measures another build of the program (an older commit, say) with the
    // same benchmark.
    const QString other = qEnvironmentVariable("PQ_BENCH_PROGRAM");
    // A variable that is set but empty counts as unset.
    return other.isEmpty() ? QStringLiteral(PQ_PROGRAM_PATH) : other;
}

double processCpuSeconds(qint64 pid) {
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    const QList<QByteArray> fields = statFields(pid);
    // The list starts at field 3 of the line, so field n is at index n - 3: utime at 11, stime at
    // 12, and 13 entries are the least that will do.
    if (fields.size() < 13)
        throw std::runtime_error("cannot read the program's CPU time");
    // The kernel counts in clock ticks: at 100 ticks a second, 150 user and 50 system ticks are
    // 2.0 seconds.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

qint64 processPeakBytes(qint64 pid) {
    for (const QByteArray& line : procFile(pid, QStringLiteral("status")).split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    throw std::runtime_error("cannot read the program's peak memory");
}

// Samples the process every 5 ms and restarts the quiet period whenever it is not sleeping or its
// CPU time has moved. With quietMs 100 and the last change seen at 40 ms, the first sample after
// about 140 ms answers true.
bool waitUntilIdle(qint64 pid, int quietMs, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    // No real CPU time is negative, so the first sample counts as a change and starts the quiet
    // period.
    double cpu = -1;
    QDeadlineTimer quiet(quietMs);
    while (!deadline.hasExpired()) {
        const QList<QByteArray> fields = statFields(pid);
        // The process has gone, so it will not become idle: the answer is false without waiting
        // for the deadline.
        if (fields.isEmpty())
            return false;
        const double now = processCpuSeconds(pid);
        if (fields[0] != "S" || now != cpu) {
            cpu = now;
            quiet.setRemainingTime(quietMs);
        } else if (quiet.hasExpired()) {
            return true;
        }
        QThread::msleep(5);
    }
    return false;
}

// Notices of one name in one folder, taken by a thread of its own as they come: the time of
// the first open since arm() and of the removal.
class WatchedProgram::Watch {
public:
    Watch(const QString& folder, const QString& name) : m_name(QFile::encodeName(name)) {
        // Non-blocking, so that a read with nothing to fetch returns to the loop in serve()
        // instead of hanging where the stop signal is not seen.
        m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        // The watch is on the folder, not the file: the source does not exist yet, and each
        // conversion removes it again.
        if (m_fd < 0 || m_stop < 0 ||
            ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN | IN_DELETE) <
                0)
            throw std::runtime_error("cannot watch the source's folder (inotify)");
        // Started last, since serve() uses both descriptors without a lock and needs them valid.
        m_thread = std::thread([this] { serve(); });
    }
    ~Watch() {
        // An eventfd takes writes of eight bytes. The write wakes poll() in serve(); the
        // descriptors are closed only after the join, so the thread never polls a closed one.
        const std::uint64_t one = 1;
        if (::write(m_stop, &one, sizeof one) != sizeof one)
            std::abort(); // the thread would never end
        m_thread.join();
        ::close(m_fd);
        ::close(m_stop);
    }
    // Must be called before the source is put into place; otherwise the times of the conversion
    // before would still stand and interval() would answer with them at once.
    void arm() {
        const std::lock_guard lock(m_mutex);
        m_openNs = -1;
        m_deleteNs = -1;
    }
    // Nanoseconds from the open to the removal, once both were seen.
    std::optional<std::int64_t> interval() {
        const std::lock_guard lock(m_mutex);
        // The removal marks the end of a conversion, so it is tested first: without it there is no
        // answer yet, while a removal without an open is an error.
        if (m_deleteNs < 0)
            return std::nullopt;
        if (m_openNs < 0)
            throw std::runtime_error("no open of the source was seen before its removal");
        return m_deleteNs - m_openNs;
    }

private:
    void serve() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
        for (;;) {
            // An interrupted poll goes on to the read, which returns at once when there is nothing
            // to fetch.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            // One stamp serves all events of this read, taken before the lock so that waiting for
            // the mutex does not add to it.
            const std::int64_t now = steadyNs();
            if (n <= 0)
                continue;
            const std::lock_guard lock(m_mutex);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events vary in length: the fixed part is followed by `len` bytes of name with
                // padding. The step forward comes before the name test, so that skipped events are
                // passed too.
                at += ssize_t(sizeof(inotify_event) + event->len);
                // Events on the folder itself carry no name.
                if (event->len == 0 || m_name != event->name)
                    continue;
                // Only the first open counts, so later opens of the same source do not shorten the
                // interval. Making the hard link raises a create event, not an open.
                if ((event->mask & IN_OPEN) != 0 && m_openNs < 0)
                    m_openNs = now;
                if ((event->mask & IN_DELETE) != 0)
                    m_deleteNs = now;
            }
        }
    }

    QByteArray m_name;
    int m_fd = -1;
    int m_stop = -1;
    // Guards the two stamps below, which serve() writes and the measuring thread resets and reads;
    // -1 means not seen since arm().
    std::mutex m_mutex;
    std::int64_t m_openNs = -1;
    std::int64_t m_deleteNs = -1;
    std::thread m_thread;
};

WatchedProgram::WatchedProgram(const QString& folder, const test::Site& site, qint64 addressSpace)
    : m_source(site.source) {
    // The settings must be there before the program starts, since it reads its site from them.
    if (!test::writeFile(QDir(folder).filePath(QStringLiteral("Setting.dat")),
                         test::settingsImage({{0, site}})))
        throw std::runtime_error("cannot write the program's Setting.dat");
    const QFileInfo source(m_source);
    m_watch = std::make_unique<Watch>(source.absolutePath(), source.fileName());
    QStringList args;
    QString program = programPath();
    if (addressSpace > 0) {
        // prlimit sets the limit and becomes the program (the same process).
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        if (prlimit.isEmpty())
            throw std::runtime_error("prlimit is not installed (util-linux)");
        // The command becomes `prlimit --as=N -- PROGRAM --data-dir FOLDER`; the `--` ends
        // prlimit's own options, so the program's are left alone.
        args << QStringLiteral("--as=%1").arg(addressSpace) << QStringLiteral("--") << program;
        program = prlimit;
    }
    args << QStringLiteral("--data-dir") << folder;
    m_run = std::make_unique<test::ProgramRun>(program);
    // What the program prints goes to a file: a full pipe would stop it.
    m_run->process().setStandardOutputFile(QDir(folder).filePath(QStringLiteral("output.txt")));
    m_run->process().setStandardErrorFile(QDir(folder).filePath(QStringLiteral("output.txt")),
                                          QIODevice::Append);
    if (!m_run->start(args, folder))
        throw std::runtime_error("cannot start the program");
    m_pid = m_run->process().processId();
}

// Defaulted here because the header only declares Watch and ProgramRun, and unique_ptr needs the
// complete types to delete them.
WatchedProgram::~WatchedProgram() = default;

double WatchedProgram::convert(const QString& master) {
    m_watch->arm();
    // The link shows the whole file under its name in one step. It fails when the name still
    // exists or `master` is on another file system; deleting the source removes only that name, so
    // `master` can be used again.
    if (::link(QFile::encodeName(master).constData(), QFile::encodeName(m_source).constData()) != 0)
        throw std::runtime_error("cannot link the source into place");
    const QDeadlineTimer deadline(120000);
    std::optional<std::int64_t> ns;
    while (!(ns = m_watch->interval())) {
        if (deadline.hasExpired() || m_run->process().state() == QProcess::NotRunning)
            throw std::runtime_error("the program did not convert and delete the source");
        QThread::msleep(5);
    }
    // What the program does after the unlink (its records, the views) is done before the
    // next measurement starts.
    if (!waitUntilIdle(m_pid, 100, 30000))
        throw std::runtime_error("the program did not go idle after a conversion");
    // Nanoseconds to milliseconds: 250000000 becomes 250.0.
    return double(*ns) / 1e6;
}

qint64 WatchedProgram::peakBytes() const {
    return processPeakBytes(m_pid);
}

void WatchedProgram::stop() {
    ::kill(pid_t(m_pid), SIGTERM);
    // A process that the signal itself kills counts as a crash exit, so this passes only when the
    // program handles SIGTERM and exits with 0.
    if (!m_run->finished(30000) || m_run->process().exitStatus() != QProcess::NormalExit ||
        m_run->process().exitCode() != 0)
        throw std::runtime_error("the program did not end cleanly on SIGTERM");
}

} // namespace pq::bench
