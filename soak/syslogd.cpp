/*
 * Runs an rsyslogd as a child process and rotates its files on demand. start() writes both
 * configurations, forks the daemon and polls until socket and pid file exist; rotate() runs
 * logrotate on the configuration start() left, whose script signals the daemon through that pid
 * file. m_pid ties the calls together: above zero it names a child still to be reaped, which
 * stop() ends and waits for.
 */
#include "syslogd.h"

#include "support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pq::soak {

namespace {

// Runs `program` with `args`, its output into `output`; answers its exit status, -1 when it
// did not end normally or could not start.
int runTool(const char* program, const QList<QByteArray>& args, const QByteArray& output) {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A failed open, dup2 or exec ends the child with 127, which the caller gets as an
        // ordinary exit status; -1 stands for a failed fork or wait, or a tool killed by a signal.
        const int out = ::open(output.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(127);
        ::execvp(program, argv.data());
        ::_exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool SyslogDaemon::start(const QString& folder, const QString& sources) {
    m_folder = QFileInfo(folder).absoluteFilePath();
    const QString work = m_folder + QStringLiteral("/work");
    const QString pid = m_folder + QStringLiteral("/rsyslogd.pid");
    if (!QDir().mkpath(work))
        return false;
    // The message as it was sent, without the space the parser leaves in front of it.
    const QString daemonConfig =
        QStringLiteral(
            "global(workDirectory=\"%1\")\n"
            "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
            "input(type=\"imuxsock\" Socket=\"%2\" CreatePath=\"on\" RateLimit.Interval=\"0\")\n"
            "template(name=\"plain\" type=\"string\" string=\"%msg:2:$%\\n\")\n"
            "template(name=\"source\" type=\"string\" string=\"%3/%programname%.txt\")\n"
            "action(type=\"omfile\" dynaFile=\"source\" template=\"plain\")\n")
            .arg(work, socket(), QFileInfo(sources).absoluteFilePath());
    // Rotated files end in a number, as in `3.txt.1`, so the `*.txt` pattern does not pick them up
    // again. sharedscripts sends one SIGHUP for the whole set instead of one per file.
    const QString rotateConfig = QStringLiteral("%1/*.txt {\n"
                                                "    create\n"
                                                "    rotate 1000\n"
                                                "    missingok\n"
                                                "    nocompress\n"
                                                "    sharedscripts\n"
                                                "    postrotate\n"
                                                "        kill -HUP $(cat %2)\n"
                                                "    endscript\n"
                                                "}\n")
                                     .arg(QFileInfo(sources).absoluteFilePath(), pid);
    if (!test::writeFile(m_folder + QStringLiteral("/rsyslog.conf"), daemonConfig.toUtf8()) ||
        !test::writeFile(m_folder + QStringLiteral("/logrotate.conf"), rotateConfig.toUtf8()))
        return false;
    const QByteArray config = QFile::encodeName(m_folder + QStringLiteral("/rsyslog.conf"));
    const QByteArray pidFile = QFile::encodeName(pid);
    const QByteArray output = QFile::encodeName(m_folder + QStringLiteral("/rsyslogd.out"));
    std::fflush(nullptr);
    // -n keeps rsyslogd in the foreground, so this pid stays the daemon's own and can be signalled
    // and waited for.
    m_pid = ::fork();
    if (m_pid == 0) {
        const int out = ::open(output.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(127);
        ::execlp("rsyslogd", "rsyslogd", "-n", "-f", config.constData(), "-i", pidFile.constData(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (m_pid < 0)
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        // The pid file counts too, because the postrotate script reads it.
        if (QFileInfo::exists(socket()) && QFileInfo::exists(pid))
            return true;
        int status = 0;
        // A daemon that ended early is reaped here; m_pid goes back to -1 so that stop() does not
        // signal a number the system may have given to another process.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        ::usleep(20000);
    }
    std::fprintf(stderr, "soak: rsyslogd did not start: %s\n",
                 test::readFile(QFile::decodeName(output)).constData());
    stop();
    return false;
}

bool SyslogDaemon::rotate() {
    return runTool("logrotate",
                   {"-f", "-s", QFile::encodeName(m_folder + QStringLiteral("/logrotate.state")),
                    QFile::encodeName(m_folder + QStringLiteral("/logrotate.conf"))},
                   QFile::encodeName(m_folder + QStringLiteral("/logrotate.out"))) == 0;
}

void SyslogDaemon::stop() {
    // kill() with 0 or -1 would reach the process group or every process the user may signal.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Turns a second call into a no-op, such as the destructor's after an explicit stop().
    m_pid = -1;
}

} // namespace pq::soak
