/*
 * Turns the process's raw arguments into a CommandLine value that the start-up code acts on.
 * argumentsOf decodes argv, and readCommandLine parses that list, either filling in the data
 * folder and metrics endpoint or printing a message and setting exitStatus. A caller must look at
 * exitStatus first, because the other fields are not filled in on those early returns. endpointOf
 * checks the text given to --metrics, and makeDataFolder creates the chosen folder as a separate
 * step after parsing.
 */
#include "commandline.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

namespace pq {

namespace {

// Writes UTF-8 whatever the locale is, and flushes so that the text is out before the caller
// returns its exit status.
void print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

// Keeps argv's order, so the program's path stays first, where the parser expects it. Decoding as
// file names lets a folder argument name the same folder on disk.
QStringList argumentsOf(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QFile::decodeName(argv[i]));
    return arguments;
}

CommandLine readCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    // "-platform" is one word, not the letters p, l, a...: the toolkit's options must
    // never read as ours.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Converts comma-separated sensor data files into reduced result files "
                       "once a second, for up to 255 sites.\n"
                       "Without --data-dir, Setting.dat and LogFile.Log are kept beside the "
                       "program."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption dataDir(
        QStringLiteral("data-dir"),
        QStringLiteral("Keep Setting.dat, LogFile.Log and the other files of the program in "
                       "<folder> (made when missing). One copy of the program runs per "
                       "folder."),
        QStringLiteral("folder"));
    const QCommandLineOption metrics(
        QStringLiteral("metrics"),
        QStringLiteral("Serve the run's figures for monitoring at http://<address:port>/metrics "
                       "(for example 127.0.0.1:9464 or [::1]:9464); only that address is "
                       "bound. Off without it."),
        QStringLiteral("address:port"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(dataDir);
    parser.addOption(metrics);
    // Unknown options make parse() answer false; they are ignored, so only a missing
    // value counts.
    parser.parse(arguments);

    CommandLine result;
    // Messages show only the last part of the path: "/usr/bin/pq" becomes "pq". An empty list
    // falls back to the fixed name.
    const QString program = arguments.isEmpty() ? QStringLiteral("pQuellisardo")
                                                : QFileInfo(arguments.first()).fileName();
    // Help is tested before everything else, so "--help --metrics x" prints the help and exits
    // with 0 instead of complaining about "x".
    if (parser.isSet(help)) {
        // Before the application object exists the parser does not know the program's name.
        print(stdout, parser.helpText().replace(QStringLiteral("<executable_name>"), program));
        result.exitStatus = 0;
        return result;
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("pQuellisardo %1\n").arg(QStringLiteral(PQ_VERSION)));
        result.exitStatus = 0;
        return result;
    }
    // "--data-dir" without a folder: running on in the executable's folder would put the
    // sites in the wrong place, silently.
    if (parser.isSet(dataDir) && parser.value(dataDir).isEmpty()) {
        print(stderr, QStringLiteral("%1: --data-dir needs a folder\n").arg(program));
        // Status 2 marks a usage error; a folder held by another copy gives 3 (ExitFolderInUse).
        result.exitStatus = 2;
        return result;
    }
    if (parser.isSet(metrics)) {
        // A missing value reads as empty text, which endpointOf rejects too, so "--metrics" alone
        // also ends the run rather than starting it without monitoring.
        result.metrics = endpointOf(parser.value(metrics));
        if (!result.metrics) {
            print(stderr, QStringLiteral("%1: --metrics needs ADDRESS:PORT with a numeric "
                                         "address, for example 127.0.0.1:9464 or [::1]:9464 "
                                         "(given: \"%2\")\n")
                              .arg(program, parser.value(metrics)));
            result.exitStatus = 2;
            return result;
        }
    }
    // Empty when the option was not given, since it has no default value.
    result.dataFolder = parser.value(dataDir);
    return result;
}

// Splits at the last colon: "[::1]:9464" gives the host "[::1]", stripped to "::1", and the port
// 9464. Without brackets "::1:9464" also splits into "::1" and 9464, but is rejected because an
// IPv6 host must be bracketed.
std::optional<CommandLine::Endpoint> endpointOf(const QString& text) {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    // Covers both no colon at all (-1) and an empty host such as ":9464" (0).
    if (colon <= 0)
        return std::nullopt;
    QString host = text.left(colon);
    const QString portText = text.mid(colon + 1);
    const bool bracketed =
        host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')) && host.size() > 2;
    if (bracketed)
        host = host.mid(1, host.size() - 2);
    CommandLine::Endpoint endpoint;
    // IPv6 only in brackets, so that the last colon always starts the port.
    if (!endpoint.address.setAddress(host) ||
        (endpoint.address.protocol() == QAbstractSocket::IPv6Protocol) != bracketed)
        return std::nullopt;
    bool ok = false;
    const uint port = portText.toUInt(&ok, 10);
    // toUInt alone would accept a sign or surrounding spaces, as in "+80". An empty port passes
    // this test but leaves ok false.
    const bool digits = std::all_of(portText.begin(), portText.end(),
                                    [](QChar c) { return c >= u'0' && c <= u'9'; });
    // The upper bound keeps the narrowing below exact; 65536 would otherwise wrap to port 0.
    if (!digits || !ok || port < 1 || port > 65535)
        return std::nullopt;
    endpoint.port = quint16(port);
    return endpoint;
}

// An empty folder means nothing to make and counts as success. mkpath also makes missing parents
// and answers true for a folder that already exists.
bool makeDataFolder(const QString& folder) {
    return folder.isEmpty() || QDir().mkpath(folder);
}

} // namespace pq
