#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace pq {

// What the command line asks of this run.
struct CommandLine {
    // Set when the program has nothing more to do: --help and --version, already
    // printed, or an option that lacks its value.
    std::optional<int> exitStatus;
    // The folder for the program's files; empty for the executable's folder.
    QString dataFolder;
    // Where the monitoring endpoint listens (--metrics); none: it is off.
    struct Endpoint {
        QHostAddress address;
        quint16 port = 0;
    };
    std::optional<Endpoint> metrics;
};

// Reads the arguments (the program's own path first). Runs before the application object
// exists, so --help and --version need no display and touch no file. Arguments it does
// not know are ignored, the toolkit's own ones (-platform, -style...) included: the
// application object reads those itself.
CommandLine readCommandLine(const QStringList& arguments);
QStringList argumentsOf(int argc, char* argv[]);

// "ADDRESS:PORT": a numeric IPv4 address or an IPv6 address in brackets, and a port from 1
// to 65535. None for anything else (a host name would have to be looked up, and might
// stand for more than the one address meant).
std::optional<CommandLine::Endpoint> endpointOf(const QString& text);

// Makes the data folder when it does not exist yet; false when it cannot be made.
bool makeDataFolder(const QString& folder);

} // namespace pq
