#include "programrun.h"

#include "support/programrun.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace pq::bench {

namespace {

QByteArray procFile(qint64 pid, const QString& name) {
    QFile f(QStringLiteral("/proc/%1/").arg(pid) + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The fields of /proc/PID/stat after the command name (which may hold spaces): the
// state first.
QList<QByteArray> statFields(qint64 pid) {
    const QByteArray stat = procFile(pid, QStringLiteral("stat"));
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    return stat.mid(close + 2).trimmed().split(' ');
}

// The child that strace started: the program, once it runs the program's executable
// (strace also starts short-lived children of its own to probe the kernel).
qint64 childOf(qint64 pid) {
    const QString program = QFileInfo(programPath()).canonicalFilePath();
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        const QByteArray children =
            procFile(pid, QStringLiteral("task/%1/children").arg(pid)).trimmed();
        for (const QByteArray& child : children.split(' ')) {
            if (!child.isEmpty() &&
                QFileInfo(QStringLiteral("/proc/%1/exe").arg(QLatin1String(child)))
                        .canonicalFilePath() == program)
                return child.toLongLong();
        }
        QThread::msleep(10);
    }
    throw std::runtime_error("strace started no program");
}

// Kills whatever strace runs: strace killed alone would leave its program running, detached.
void killChildren(qint64 pid) {
    const QByteArray children =
        procFile(pid, QStringLiteral("task/%1/children").arg(pid)).trimmed();
    for (const QByteArray& child : children.split(' '))
        if (!child.isEmpty())
            ::kill(pid_t(child.toLongLong()), SIGKILL);
}

// "1700000000.123456" at the start of a strace line, after the process id.
double lineTime(const QByteArray& line) {
    const QList<QByteArray> words = line.simplified().split(' ');
    return words.size() >= 2 ? words[1].toDouble() : -1;
}

} // namespace

QString programPath() {
    // PQ_BENCH_PROGRAM measures another build of the program (an older commit, say) with the
    // same benchmark.
    const QString other = qEnvironmentVariable("PQ_BENCH_PROGRAM");
    return other.isEmpty() ? QStringLiteral(PQ_PROGRAM_PATH) : other;
}

double processCpuSeconds(qint64 pid) {
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    const QList<QByteArray> fields = statFields(pid);
    if (fields.size() < 13)
        throw std::runtime_error("cannot read the program's CPU time");
    return double(fields[11].toLongLong() + fields[12].toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

qint64 processPeakBytes(qint64 pid) {
    for (const QByteArray& line : procFile(pid, QStringLiteral("status")).split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    throw std::runtime_error("cannot read the program's peak memory");
}

bool waitUntilIdle(qint64 pid, int quietMs, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    double cpu = -1;
    QDeadlineTimer quiet(quietMs);
    while (!deadline.hasExpired()) {
        const QList<QByteArray> fields = statFields(pid);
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

TracedProgram::TracedProgram(const QString& folder, const test::Site& site, qint64 addressSpace)
    : m_folder(folder), m_source(site.source),
      m_log(QDir(folder).filePath(QStringLiteral("strace.log"))) {
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        throw std::runtime_error("strace is not installed (scripts/bench.sh installs it)");
    if (!test::writeFile(QDir(folder).filePath(QStringLiteral("Setting.dat")),
                         test::settingsImage({{0, site}})))
        throw std::runtime_error("cannot write the program's Setting.dat");
    m_trace = std::make_unique<test::ProgramRun>(strace);
    // What the program prints goes to a file: a full pipe would stop it.
    m_trace->process().setStandardOutputFile(QDir(folder).filePath(QStringLiteral("output.txt")));
    m_trace->process().setStandardErrorFile(QDir(folder).filePath(QStringLiteral("output.txt")),
                                            QIODevice::Append);
    QStringList args = {QStringLiteral("-f"),  QStringLiteral("--seccomp-bpf"),
                        QStringLiteral("-qq"), QStringLiteral("-ttt"),
                        QStringLiteral("-e"),  QStringLiteral("trace=open,openat,unlink,unlinkat"),
                        QStringLiteral("-e"),  QStringLiteral("signal=none"),
                        QStringLiteral("-o"),  m_log,
                        QStringLiteral("--")};
    if (addressSpace > 0) {
        // prlimit sets the limit and becomes the program (the same process), so the limit
        // binds the program alone, not strace.
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        if (prlimit.isEmpty())
            throw std::runtime_error("prlimit is not installed (util-linux)");
        args << prlimit << QStringLiteral("--as=%1").arg(addressSpace) << QStringLiteral("--");
    }
    args << programPath() << QStringLiteral("--data-dir") << folder;
    if (!m_trace->start(args, folder))
        throw std::runtime_error("cannot start strace");
    try {
        m_pid = childOf(m_trace->pid());
    } catch (...) {
        killChildren(m_trace->pid());
        throw;
    }
}

TracedProgram::~TracedProgram() {
    if (m_trace && m_trace->process().state() != QProcess::NotRunning) {
        killChildren(m_trace->pid());
        m_trace->finished(10000);
    }
}

bool TracedProgram::scanLog() {
    QFile log(m_log);
    if (!log.open(QIODevice::ReadOnly) || !log.seek(m_logOffset))
        return false;
    const QByteArray more = log.readAll();
    m_logOffset += more.size();
    m_partial += more;
    const qsizetype lastBreak = m_partial.lastIndexOf('\n');
    if (lastBreak < 0)
        return false;
    const QByteArray quoted = '"' + QFile::encodeName(m_source) + '"';
    bool unlinked = false;
    for (const QByteArray& line : m_partial.left(lastBreak).split('\n')) {
        if (!line.contains(quoted))
            continue;
        // An unlink that strace shows in two parts (another thread between) is found by
        // its first; the open is the first of the source since it was put into place.
        if (line.contains("unlink(") || line.contains("unlinkat(")) {
            m_unlinkAt = lineTime(line);
            unlinked = true;
        } else if (line.contains("open") && m_openAt < 0) {
            m_openAt = lineTime(line);
        }
    }
    m_partial.remove(0, lastBreak + 1);
    return unlinked;
}

double TracedProgram::convert(const QString& master) {
    m_openAt = -1;
    m_unlinkAt = -1;
    scanLog(); // whatever came before the link is not this conversion's
    m_openAt = -1;
    if (::link(QFile::encodeName(master).constData(), QFile::encodeName(m_source).constData()) != 0)
        throw std::runtime_error("cannot link the source into place");
    const QDeadlineTimer deadline(120000);
    while (!scanLog()) {
        if (deadline.hasExpired() || m_trace->process().state() == QProcess::NotRunning)
            throw std::runtime_error("the program did not convert and delete the source");
        QThread::msleep(5);
    }
    if (m_openAt < 0)
        throw std::runtime_error("strace showed no open of the source");
    // What the program does after the unlink (its records, the views) is done before the
    // next measurement starts.
    if (!waitUntilIdle(m_pid, 100, 30000))
        throw std::runtime_error("the program did not go idle after a conversion");
    return (m_unlinkAt - m_openAt) * 1000.0;
}

qint64 TracedProgram::peakBytes() const {
    return processPeakBytes(m_pid);
}

void TracedProgram::stop() {
    ::kill(pid_t(m_pid), SIGTERM);
    if (!m_trace->finished(30000) || m_trace->process().exitStatus() != QProcess::NormalExit ||
        m_trace->process().exitCode() != 0)
        throw std::runtime_error("the program did not end cleanly on SIGTERM");
}

} // namespace pq::bench
