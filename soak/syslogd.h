#pragma once

#include <QString>

#include <sys/types.h>

namespace pq::soak {

// The system's logger daemon (rsyslogd) and its log rotation (logrotate), both real and both
// run in a folder of their own: their own configuration, pid file, state and work folder, and
// a socket of their own in that folder. The system's socket (/dev/log) and configuration are
// never touched. Every message tagged `<n>` (logger -t n) goes, as it was sent, to the file
// `<sources>/<n>.txt`, which the daemon keeps open; a rotation renames each such file to
// `<name>.1` (the older ones shifted up), creates a new one and sends the daemon SIGHUP, upon
// which it closes its files and opens the name anew at its next message: logrotate's `create`
// rotation with a reopen signal.
class SyslogDaemon {
public:
    SyslogDaemon() = default;
    ~SyslogDaemon() { stop(); }
    SyslogDaemon(const SyslogDaemon&) = delete;
    SyslogDaemon& operator=(const SyslogDaemon&) = delete;

    // Writes the configurations into `folder` and starts the daemon; true once its socket
    // is there. Says why on stderr when not.
    bool start(const QString& folder, const QString& sources);
    // The socket to send messages to (logger -u).
    QString socket() const { return m_folder + QStringLiteral("/log.sock"); }
    // One forced rotation of every file; true when logrotate ended well.
    bool rotate();
    // Ends the daemon, once what it received is written.
    void stop();

private:
    QString m_folder;
    pid_t m_pid = -1;
};

} // namespace pq::soak
