#include "../support/childprocess.h"
#include "../support/httpclient.h"
#include "../support/programrun.h"
#include "platform/codepage.h"
#include "sites/infoset.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace pq::test;

namespace {

const QString Program = QStringLiteral(PQ_PROGRAM);
const QString LockName = QStringLiteral("pQuellisardo.lock");

QStringList entries(const QString& folder) {
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    names.sort(Qt::CaseSensitive);
    return names;
}

// The program copied into a folder of its own, so "beside the executable" is a folder
// that this test alone uses.
QString copyProgramInto(const QString& folder) {
    const QString copy = QDir(folder).filePath(QStringLiteral("pQuellisardo"));
    if (!QFile::copy(Program, copy) ||
        !QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ExeOwner))
        return QString();
    return copy;
}

// The process id written first in a lock file.
qint64 lockHolder(const QString& lockPath) {
    return readFile(lockPath).split('\n').value(0).toLongLong();
}

// A virtual X display for as long as it lives (Xvfb picks a free display number).
class VirtualScreen {
public:
    VirtualScreen() {
        m_server.start(QStringLiteral("Xvfb"),
                       {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        // Xvfb writes its display number once it takes clients.
        while (m_server.waitForReadyRead(30000)) {
            m_output += m_server.readAllStandardOutput();
            if (m_output.contains('\n')) {
                m_display = QStringLiteral(":") + QString::fromLatin1(m_output.trimmed());
                break;
            }
        }
    }
    ~VirtualScreen() {
        m_server.terminate();
        if (!m_server.waitForFinished(10000))
            m_server.kill();
    }
    QString display() const { return m_display; }

    // A program's environment on this display. The machine's session bus is left out: with
    // none, the toolkit's X11 start-up tries to launch one and may wait on it for long,
    // which has nothing to do with what a test looks at.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pquellisardo-test-bus");
        env.remove("WAYLAND_DISPLAY");
        return env;
    }

    // xdotool on this display; its standard output.
    QString xdotool(const QStringList& arguments) const {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(QStringLiteral("xdotool"), arguments);
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // The visible windows of process `pid` captioned exactly `caption`.
    QString windowsOf(qint64 pid, const QString& caption) const {
        return xdotool({"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name",
                        "^" + caption + "$"});
    }

    // Waits up to 90 s for a visible window of `run` captioned exactly `caption`; false
    // when none came, or the program ended first.
    bool waitForWindow(ProgramRun& run, const QString& caption) const {
        const auto shown = [&] { return !windowsOf(run.pid(), caption).isEmpty(); };
        return QTest::qWaitFor(
                   [&] { return shown() || run.process().state() == QProcess::NotRunning; },
                   90000) &&
               shown();
    }

private:
    QProcess m_server;
    QByteArray m_output;
    QString m_display;
};

} // namespace

class TestApp : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void helpAndVersion_data();
    void helpAndVersion();
    void dataFolderHoldsEveryFile();
    void withoutDataFolderFilesStayBesideTheProgram();
    void missingDataFolderIsMade();
    void dataFolderOptionWithoutFolder();
    void metricsOptionNeedsAnAddressAndPort_data();
    void metricsOptionNeedsAnAddressAndPort();
    void metricsOnATakenPortRunsOnWithout();
    void metricsAreServedOnTheGivenAddress_data();
    void metricsAreServedOnTheGivenAddress();
    void unknownArgumentsIgnored_data();
    void unknownArgumentsIgnored();
    void stopSignalEndsCleanly_data();
    void stopSignalEndsCleanly();
    void secondCopyInTheSameFolderDoesNotRun();
    void secondCopyWithAScreenAttaches();
    void lockOfAKilledCopyIsTakenOver();
    void lockThatNamesNobodyIsTakenOverOnceFree();
    void folderWithoutALockRunsOn();
    void logLinesReachTheJournalWithTheirSite();
    void reloadTakesTheNewListBetweenCycles();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    // A copy started over a lock left behind takes it, converts the site that
    // writeConvertingSite made, and gives the lock back when stopped.
    void nextCopyTakesTheLockAndConverts(const QString& lock);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestApp::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(path("work")));
}

void TestApp::cleanup() {
    m_dir.reset();
}

void TestApp::helpAndVersion_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected"); // the whole output, or a part of the help
    QTest::addColumn<bool>("whole");
    const QString version = QStringLiteral("pQuellisardo %1\n").arg(QStringLiteral(PQ_VERSION));
    QTest::newRow("--version") << QStringList{"--version"} << version << true;
    QTest::newRow("-v") << QStringList{"-v"} << version << true;
    QTest::newRow("version among others")
        << QStringList{"--bogus", "--data-dir", "new", "--version", "file.txt"} << version << true;
    QTest::newRow("--help") << QStringList{"--help"} << "Usage: pQuellisardo [options]\n" << false;
    QTest::newRow("-h") << QStringList{"-h"} << "--data-dir <folder>" << false;
    QTest::newRow("help names the endpoint")
        << QStringList{"--help"} << "--metrics <address:port>" << false;
    QTest::newRow("help with a data folder")
        << QStringList{"--data-dir", "new", "--help"} << "--version" << false;
}

// Printed and done before anything else: no display is needed (the platform named here
// does not exist, so an application object would end the process), and no file or folder
// is made, neither beside the program, nor in the current folder, nor the data folder.
void TestApp::helpAndVersion() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QFETCH(bool, whole);
    QVERIFY(QDir().mkpath(path("bin")));
    const QString program = copyProgramInto(path("bin"));
    QVERIFY(!program.isEmpty());

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "no-such-platform");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(path("work"));
    p.start(program, arguments);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    if (whole)
        QCOMPARE(out, expected);
    else
        QVERIFY2(out.contains(expected), qPrintable(out));
    QCOMPARE(QString::fromUtf8(p.readAllStandardError()), QString());
    QCOMPARE(entries(path("bin")), QStringList{"pQuellisardo"});
    QCOMPARE(entries(path("work")), QStringList());
    QVERIFY(!QFileInfo::exists(path("work/new")));
}

// Settings, log and lock go to the data folder, given relative to the current folder;
// nothing is made beside the program.
void TestApp::dataFolderHoldsEveryFile() {
    QVERIFY(QDir().mkpath(path("bin")));
    const QString program = copyProgramInto(path("bin"));
    QVERIFY(!program.isEmpty());
    const Site good = pq::test::site({.name = "good",
                                      .start = "1",
                                      .count = "2",
                                      .source = path("work/in.txt"),
                                      .save1 = path("work/out1.txt"),
                                      .save2 = path("work/out2.txt"),
                                      .autoRun = true,
                                      .deleteSource = true});
    Site bad = good; // a line with too few fields: an error on every tick
    bad.name = "bad";
    bad.source = path("work/bad.txt");
    bad.deleteSource = false;
    QVERIFY(QDir().mkpath(path("data")));
    QVERIFY(writeFile(path("data/Setting.dat"), settingsImage({{0, good}, {1, bad}})));
    QVERIFY(writeFile(path("work/in.txt"), RunSource));
    QVERIFY(writeFile(path("work/bad.txt"), "only-one-field\r\n"));

    ProgramRun run(program);
    QVERIFY(run.start({"--data-dir", "data"}, m_dir->path()));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/out2.txt")), RunResult, 30000);
    QCOMPARE(readFile(path("work/out1.txt")), RunResult);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(path("data/LogFile.Log")).endsWith("\r\n"), 30000);
    QVERIFY(QFileInfo::exists(path("data/") + LockName));
    QCOMPARE(entries(path("bin")), QStringList{"pQuellisardo"});
    QVERIFY(run.stopWith(SIGTERM));
    QCOMPARE(entries(path("data")), (QStringList{"LogFile.Log", "Setting.dat"}));
}

void TestApp::withoutDataFolderFilesStayBesideTheProgram() {
    QVERIFY(QDir().mkpath(path("bin")));
    const QString program = copyProgramInto(path("bin"));
    QVERIFY(!program.isEmpty());
    QVERIFY(writeConvertingSite(path("bin"), path("work")));
    QVERIFY(writeFile(path("work/in.txt"), RunSource));

    ProgramRun run(program);
    QVERIFY(run.start({}, path("work")));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/out2.txt")), RunResult, 30000);
    QVERIFY(QFileInfo::exists(path("bin/") + LockName));
    QCOMPARE(lockHolder(path("bin/") + LockName), run.pid());
    QVERIFY(run.stopWith(SIGTERM));
    QCOMPARE(entries(path("bin")), (QStringList{"Setting.dat", "pQuellisardo"}));
    QCOMPARE(entries(path("work")), (QStringList{"out1.txt", "out2.txt"}));
}

void TestApp::missingDataFolderIsMade() {
    ProgramRun run(Program);
    QVERIFY(run.start({"--data-dir", path("a/b")}));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path("a/b/") + LockName), 30000);
    QVERIFY(run.stopWith(SIGTERM));
    QCOMPARE(entries(path("a/b")), QStringList());
}

// Running on in the program's folder would put the sites in the wrong place, silently.
void TestApp::dataFolderOptionWithoutFolder() {
    ProgramRun run(Program);
    QVERIFY(run.start({"--data-dir"}, path("work")));
    QVERIFY(run.finished());
    QCOMPARE(run.process().exitCode(), 2);
    QVERIFY(run.standardError().contains("--data-dir needs a folder"));
    QCOMPARE(entries(path("work")), QStringList());
}

void TestApp::metricsOptionNeedsAnAddressAndPort_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("nothing") << QString();
    QTest::newRow("no port") << "127.0.0.1";
    QTest::newRow("empty port") << "127.0.0.1:";
    QTest::newRow("port 0") << "127.0.0.1:0";
    QTest::newRow("port too large") << "127.0.0.1:65536";
    QTest::newRow("port with a sign") << "127.0.0.1:+80";
    QTest::newRow("port with a space") << "127.0.0.1: 80";
    QTest::newRow("a host name") << "localhost:9464";
    QTest::newRow("no address") << ":9464";
    QTest::newRow("IPv6 without brackets") << "::1:9464";
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]:9464";
    QTest::newRow("not an address") << "300.1.1.1:9464";
}

// Without a usable address the program does not start: a monitoring system would otherwise
// wait in vain for a copy that runs.
void TestApp::metricsOptionNeedsAnAddressAndPort() {
    QFETCH(QString, value);
    ProgramRun run(Program);
    QVERIFY(run.start({"--data-dir", path("data"), "--metrics", value}, path("work")));
    QVERIFY(run.finished());
    QCOMPARE(run.process().exitCode(), 2);
    QVERIFY2(run.standardError().contains("--metrics needs ADDRESS:PORT"), qPrintable(value));
    QVERIFY(!QFileInfo::exists(path("data")));
}

// A port another program holds: said on standard error and in the log, and the automatic run
// goes on without the endpoint.
void TestApp::metricsOnATakenPortRunsOnWithout() {
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    QVERIFY(writeConvertingSite(path("data"), path("work")));
    QVERIFY(writeFile(path("work/in.txt"), RunSource));
    ProgramRun run(Program);
    QVERIFY(run.start({"--data-dir", path("data"), "--metrics",
                       QStringLiteral("127.0.0.1:%1").arg(holder.serverPort())}));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/out2.txt")), RunResult, 30000);
    const QByteArray said = "Cannot serve the figures for monitoring at 127.0.0.1:" +
                            QByteArray::number(holder.serverPort()) + ": ";
    QVERIFY(readFile(path("data/LogFile.Log")).startsWith(said));
    QVERIFY(run.stopWith(SIGTERM));
    QVERIFY(run.standardError().contains(QString::fromUtf8("pQuellisardo: " + said)));
}

void TestApp::metricsAreServedOnTheGivenAddress_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("form"); // as the option takes it, %1 the port
    QTest::newRow("IPv4") << "127.0.0.1"
                          << "127.0.0.1:%1";
    QTest::newRow("IPv6") << "::1"
                          << "[::1]:%1";
}

void TestApp::metricsAreServedOnTheGivenAddress() {
    QFETCH(QString, address);
    QFETCH(QString, form);
    QTcpServer probe;
    if (!probe.listen(QHostAddress(address), 0))
        QSKIP("this machine has no such loopback address");
    const quint16 port = probe.serverPort();
    probe.close();
    QVERIFY(writeConvertingSite(path("data"), path("work")));
    ProgramRun run(Program);
    QVERIFY(run.start({"--data-dir", path("data"), "--metrics", form.arg(port)}));
    HttpReply reply;
    QTRY_COMPARE_WITH_TIMEOUT(
        (reply = exchange(port, getRequest("/metrics"), QHostAddress(address))).status, 200, 30000);
    QVERIFY(reply.body.contains("pquellisardo_build_info{version=\"" PQ_VERSION "\"} 1\n"));
    QVERIFY(run.stopWith(SIGTERM));
    QVERIFY(run.standardError().contains(
        QStringLiteral("figures for monitoring at http://%1/metrics").arg(form.arg(port))));
}

void TestApp::unknownArgumentsIgnored_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::newRow("unknown long option") << QStringList{"--bogus"} << QStringList{"--x=1"};
    QTest::newRow("toolkit options") << QStringList{"-platform", "offscreen"}
                                     << QStringList{"-reverse", "-platformtheme", "none"};
    QTest::newRow("plain words") << QStringList{"file.txt"} << QStringList{"another", "-"};
    QTest::newRow("single letters") << QStringList{"-x"} << QStringList{"-q", "-d"};
}

// The run goes on as if the arguments were not there ("-reverse" and "-platformtheme" hold
// the letters of -v and -h, and must not read as them).
void TestApp::unknownArgumentsIgnored() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QVERIFY(writeConvertingSite(path("data"), path("work")));
    QVERIFY(writeFile(path("work/in.txt"), RunSource));
    ProgramRun run(Program);
    QVERIFY(run.start(before + QStringList{"--data-dir", path("data")} + after, path("work")));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/out2.txt")), RunResult, 30000);
    QCOMPARE(readFile(path("work/out1.txt")), RunResult);
    QVERIFY(run.stopWith(SIGTERM));
    QVERIFY(!QFileInfo::exists(path("data/LogFile.Log")));
}

void TestApp::stopSignalEndsCleanly_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// A service manager's stop takes the path of a close request: status 0, the lock gone.
void TestApp::stopSignalEndsCleanly() {
    QFETCH(int, signal);
    QVERIFY(writeConvertingSite(path("data"), path("work")));
    QVERIFY(writeFile(path("work/in.txt"), RunSource));
    ProgramRun run(Program);
    QVERIFY(run.start({"--data-dir", path("data")}));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/out2.txt")), RunResult, 30000);
    QVERIFY(run.stopWith(signal));
    QVERIFY(run.standardError().contains(QStringLiteral("stopping on signal %1").arg(signal)));
    QVERIFY(!QFileInfo::exists(path("data/") + LockName));
    QCOMPARE(readFile(path("work/out1.txt")), RunResult);
}

// A second copy in the same folder neither converts nor stays: it says so on standard
// error and in the log and ends with status 3. A copy in another folder runs beside the
// first.
void TestApp::secondCopyInTheSameFolderDoesNotRun() {
    QVERIFY(writeConvertingSite(path("data"), path("work")));
    ProgramRun first(Program);
    QVERIFY(first.start({"--data-dir", path("data")}));
    // The lock file is made first and names its holder a moment later: wait for the name.
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(path("data/") + LockName), first.pid(), 30000);

    // The first copy is held still, so a source converted meanwhile could only have been
    // converted by the second.
    QCOMPARE(::kill(first.pid(), SIGSTOP), 0);
    QVERIFY(writeFile(path("work/in.txt"), RunSource));
    ProgramRun second(Program);
    QVERIFY(second.start({"--data-dir", path("data")}));
    QVERIFY(second.finished());
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 3);
    const QString message = QStringLiteral("Another copy is already running in %1/ (process "
                                           "%2); this copy does not start.")
                                .arg(path("data"))
                                .arg(first.pid());
    QVERIFY2(second.standardError().contains("pQuellisardo: " + message + "\n"),
             qPrintable(second.standardError()));
    const QByteArray log = readFile(path("data/LogFile.Log"));
    QVERIFY2(log.startsWith(message.toUtf8() + " - ") && log.endsWith("\r\n") &&
                 log.count("\r\n") == 1,
             log.constData());
    QCOMPARE(readFile(path("work/in.txt")), RunSource);
    QVERIFY(!QFileInfo::exists(path("work/out1.txt")));
    QCOMPARE(lockHolder(path("data/") + LockName), first.pid());

    // Another folder: another copy, running side by side.
    QVERIFY(QDir().mkpath(path("work2")));
    QVERIFY(writeConvertingSite(path("data2"), path("work2")));
    QVERIFY(writeFile(path("work2/in.txt"), RunSource));
    ProgramRun other(Program);
    QVERIFY(other.start({"--data-dir", path("data2")}));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work2/out2.txt")), RunResult, 30000);

    QCOMPARE(::kill(first.pid(), SIGCONT), 0);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/out2.txt")), RunResult, 30000);
    QCOMPARE(readFile(path("work/out1.txt")), RunResult);
    QVERIFY(first.stopWith(SIGTERM));
    QVERIFY(other.stopWith(SIGTERM));
}

// The figure `name` (no labels) of a scrape, or -1.
double figure(const QByteArray& scrape, const QByteArray& name) {
    for (const QByteArray& line : scrape.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    return -1;
}

// With a screen, a second copy shows the copy that runs the folder (the service) in a
// window attached to it. Stopped or killed, that window costs the running copy nothing.
// Where it cannot attach, it shows a notice box captioned exactly "Tavrenkolisk" and ends
// once it is closed.
void TestApp::secondCopyWithAScreenAttaches() {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
        QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("needs Xvfb and xdotool (scripts/setup.sh installs them)");
#ifdef PQ_SANITIZED
    QSKIP("the X11 start-up under the sanitizers is too slow for this wait; the normal "
          "build runs it");
#endif
    VirtualScreen screen;
    QVERIFY(!screen.display().isEmpty());
    // The converting site and 150 more out of the run, so that every update is large and a
    // window that stops reading fills its socket within seconds.
    std::vector<std::pair<int, Site>> sites;
    QVERIFY(writeConvertingSite(path("data"), path("work")));
    const QByteArray one = readFile(path("data/Setting.dat"));
    for (int i = 1; i <= 150; ++i)
        sites.emplace_back(i, site({.name = QStringLiteral("현장 %1 (예비)").arg(i),
                                    .source = path("work/spare-%1.txt").arg(i)}));
    QByteArray image = settingsImage(sites);
    image.replace(0, int(sizeof(pq::InfoSet)), one.left(int(sizeof(pq::InfoSet))));
    QVERIFY(writeFile(path("data/Setting.dat"), image));
    const quint16 port = freeLoopbackPort();
    ProgramRun service(Program);
    QVERIFY(service.start(
        {"--data-dir", path("data"), "--metrics", QStringLiteral("127.0.0.1:%1").arg(port)}));
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(path("data/") + LockName), service.pid(), 30000);

    ProgramRun window(Program);
    QVERIFY(window.start({"--data-dir", path("data")}, QString(), screen.environment()));
    if (!screen.waitForWindow(window, "Morvanta Ver2.3"))
        QSKIP(qPrintable("no window of the toolkit shows on this X screen: " +
                         window.standardError()));
    QString said;
    QTRY_VERIFY2_WITH_TIMEOUT((said += window.standardError()).contains("this window shows it"),
                              qPrintable(said), 30000);
    QCOMPARE(window.process().state(), QProcess::Running);

    // Converted by the service, one source after the other, with the window held still.
    const auto cycles = [&] {
        const QByteArray scrape = exchange(port, getRequest("/metrics")).body;
        return std::pair{figure(scrape, "pquellisardo_cycle_duration_seconds_count"),
                         figure(scrape, "pquellisardo_cycle_duration_seconds_sum")};
    };
    const auto convertOne = [&](int n) {
        const QByteArray before = readFile(path("work/out2.txt"));
        if (!writeFile(path("work/in.txt"), RunSource))
            return false;
        return QTest::qWaitFor(
                   [&] {
                       return !QFileInfo::exists(path("work/in.txt")) &&
                              readFile(path("work/out2.txt")).size() ==
                                  before.size() + RunResult.size();
                   },
                   30000) ||
               (qWarning("source %d was not converted", n), false);
    };
    int converted = 0;
    while (converted < 5)
        QVERIFY(convertOne(converted++));
    const auto [count0, sum0] = cycles();
    QCOMPARE(::kill(window.pid(), SIGSTOP), 0);
    QElapsedTimer stopped;
    stopped.start();
    while (stopped.elapsed() < 12000 || converted < 15)
        QVERIFY(convertOne(converted++));
    const auto [count1, sum1] = cycles();
    qInfo("cycles before the stop: %.0f, mean %.2f ms; while stopped: %.0f, mean %.2f ms", count0,
          1000 * sum0 / count0, count1 - count0, 1000 * (sum1 - sum0) / (count1 - count0));
    QVERIFY(count1 - count0 >= 10);

    // Killed outright: the service goes on as before.
    window.process().kill();
    QVERIFY(window.finished());
    QVERIFY(convertOne(converted++));
    QCOMPARE(readFile(path("work/out1.txt")), readFile(path("work/out2.txt")));
    QCOMPARE(readFile(path("work/out1.txt")).size(), converted * RunResult.size());

    // Nothing to attach to (the channel's socket is gone): the notice box.
    QVERIFY(QFile::remove(path("data/pQuellisardo.sock")));
    ProgramRun second(Program);
    QVERIFY(second.start({"--data-dir", path("data")}, QString(), screen.environment()));
    const bool shown = screen.waitForWindow(second, "Tavrenkolisk");
    QString error = second.standardError();
    QVERIFY2(second.process().state() == QProcess::Running, // held by the box
             qPrintable("the second copy ended without a box: " + error));
    QVERIFY2(shown, qPrintable("no box within 90 s: " + error));
    // Written before the box shows, but the pipe may not have been read yet.
    QTRY_VERIFY2_WITH_TIMEOUT((error += second.standardError()).contains("cannot show it"),
                              qPrintable(error), 30000);

    screen.xdotool({"search", "--all", "--onlyvisible", "--pid", QString::number(second.pid()),
                    "--name", "^Tavrenkolisk$", "windowfocus", "--sync", "key", "Return"});
    QVERIFY(second.finished());
    QCOMPARE(second.process().exitCode(), 3);
    QVERIFY(service.stopWith(SIGTERM));
}

// A copy killed outright leaves its lock file; the next copy takes it over and runs.
void TestApp::lockOfAKilledCopyIsTakenOver() {
    QVERIFY(writeConvertingSite(path("data"), path("work")));
    const QString lock = path("data/") + LockName;
    ProgramRun killed(Program);
    QVERIFY(killed.start({"--data-dir", path("data")}));
    // Killed only once the lock names it: a lock file made but not yet written is another
    // case than the one this test is about.
    QTRY_COMPARE_WITH_TIMEOUT(lockHolder(lock), killed.pid(), 30000);
    const qint64 killedPid = killed.pid();
    killed.process().kill();
    QVERIFY(killed.finished());
    QCOMPARE(killed.process().exitStatus(), QProcess::CrashExit);
    QVERIFY(QFileInfo::exists(lock));
    QCOMPARE(lockHolder(lock), killedPid);

    nextCopyTakesTheLockAndConverts(lock);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!QFileInfo::exists(path("data/LogFile.Log")));
}

void TestApp::nextCopyTakesTheLockAndConverts(const QString& lock) {
    QVERIFY(writeFile(path("work/in.txt"), RunSource));
    ProgramRun next(Program);
    QVERIFY(next.start({"--data-dir", path("data")}));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/out2.txt")), RunResult, 30000);
    QCOMPARE(lockHolder(lock), next.pid());
    QVERIFY(next.stopWith(SIGTERM));
    QVERIFY(!QFileInfo::exists(lock));
}

// A lock file that names no process (its copy was killed before it wrote its name, or a
// power cut lost the content) would keep every later copy out for good: once nobody holds
// it, the next copy takes it over. While a process holds it, it still keeps a copy out.
void TestApp::lockThatNamesNobodyIsTakenOverOnceFree() {
    QVERIFY(writeConvertingSite(path("data"), path("work")));
    const QString lock = path("data/") + LockName;
    QVERIFY(writeFile(lock, QByteArray()));
    QFile file(lock);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60),
                             QFileDevice::FileModificationTime));
    file.close();

    // A maker that holds it, as a running copy does from the moment it made the file.
    QProcess holder;
    holder.start("bash", {"-c", "exec 9<>\"$0\" && flock --nonblock 9 && exec sleep 600", lock});
    QVERIFY(holder.waitForStarted());
    const auto heldByAnother = [&] {
        const int fd = ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0)
            ::close(fd);
        return held;
    };
    QTRY_VERIFY_WITH_TIMEOUT(heldByAnother(), 30000);
    ProgramRun refused(Program);
    QVERIFY(refused.start({"--data-dir", path("data")}));
    QVERIFY(refused.finished());
    QCOMPARE(refused.process().exitCode(), 3);
    holder.kill();
    QVERIFY(holder.waitForFinished(30000));

    nextCopyTakesTheLockAndConverts(lock);
}

// Where no lock file can be made (here the data folder is a file), the copy says so and
// runs as before the lock existed: its errors go to standard error, since no log can be
// written there either.
void TestApp::folderWithoutALockRunsOn() {
    QVERIFY(writeFile(path("plain-file"), "x"));
    ProgramRun run(Program);
    QVERIFY(run.start({"--data-dir", path("plain-file")}));
    const QByteArray said = "cannot make the lock file " + path("plain-file/").toUtf8() +
                            LockName.toUtf8() + "; nothing keeps a second copy";
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += run.process().readAllStandardError()).contains(said), 30000);
    QCOMPARE(run.process().state(), QProcess::Running);
    QVERIFY(run.stopWith(SIGTERM));
    QCOMPARE(readFile(path("plain-file")), QByteArray("x"));
}

QTEST_GUILESS_MAIN(TestApp)
// Under the service manager every log line is also a journal entry of its own: the message
// without the log's time stamp, its priority, and for a site its name and slot, so that
// `journalctl -p err SITE=...` finds it. Read back from a real journal.
void TestApp::logLinesReachTheJournalWithTheirSite() {
    if (!runningAsRoot())
        QSKIP("needs root for a mount namespace of its own with a journal in it");
    const QString source = path("work/in.txt");
    const Site good = site({.name = QStringLiteral("좋은현장"),
                            .start = QStringLiteral("1"),
                            .count = QStringLiteral("2"),
                            .source = source,
                            .save1 = path("work/out1.txt"),
                            .save2 = path("work/out2.txt"),
                            .autoRun = true,
                            .deleteSource = true});
    // Its result folder does not exist: every cycle fails.
    const Site bad = site({.name = QStringLiteral("나쁜현장"),
                           .start = QStringLiteral("1"),
                           .count = QStringLiteral("2"),
                           .source = path("work/bad.txt"),
                           .save1 = path("work/missing/out1.txt"),
                           .save2 = path("work/missing/out2.txt"),
                           .autoRun = true});
    QVERIFY(QDir().mkpath(path("data")));
    QVERIFY(writeFile(path("data/Setting.dat"), settingsImage({{0, good}, {1, bad}})));
    QVERIFY(writeFile(source, RunSource));
    QVERIFY(writeFile(path("work/bad.txt"), RunSource));

    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    run.setProcessEnvironment(env);
    run.start("unshare", {"-m", "--propagation", "private", "bash", PQ_JOURNAL_RUN, Program,
                          path("data"), source, path("work")});
    QVERIFY(run.waitForStarted());
    QVERIFY2(run.waitForFinished(180000), "the journal run did not end within 180 s");
    if (run.exitCode() == 77)
        QSKIP("no journal can be run here (systemd-journald, or a mount namespace, missing)");
    QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());

    // The log's first line, as its message alone.
    const QString logged = pq::ansi::decode(readFile(path("data/LogFile.Log")).split('\r').first());
    const QString message = logged.left(logged.lastIndexOf(QStringLiteral(" - ")));
    QVERIFY2(message.contains("missing/out1.txt"), qPrintable(logged));

    const auto entries = [](const QByteArray& json) {
        QList<QJsonObject> found;
        for (const QByteArray& line : json.split('\n'))
            if (!line.trimmed().isEmpty())
                found << QJsonDocument::fromJson(line).object();
        return found;
    };
    QList<QJsonObject> ours; // sent as entries, not lines of the standard error stream
    for (const QJsonObject& e : entries(readFile(path("work/all.json"))))
        if (e.value("_TRANSPORT").toString() == "journal")
            ours << e;
    QVERIFY2(!ours.isEmpty(), readFile(path("work/all.json")).constData());
    const QJsonObject first = ours.first();
    QCOMPARE(first.value("MESSAGE").toString(), message);
    QCOMPARE(first.value("PRIORITY").toString(), QStringLiteral("3"));
    QCOMPARE(first.value("SITE").toString(), QStringLiteral("나쁜현장"));
    QCOMPARE(first.value("SLOT").toString(), QStringLiteral("1"));

    // The operator's filter finds exactly the failing site's entries, and only errors.
    const QList<QJsonObject> filtered = entries(readFile(path("work/filtered.json")));
    QVERIFY(!filtered.isEmpty());
    for (const QJsonObject& e : filtered) {
        QCOMPARE(e.value("SITE").toString(), QStringLiteral("나쁜현장"));
        QVERIFY(e.value("PRIORITY").toString().toInt() <= 3);
    }
    // The delivering site's conversion logs nothing: no entry names it.
    for (const QJsonObject& e : ours)
        QVERIFY(e.value("SITE").toString() != QStringLiteral("좋은현장"));
}

// SIGHUP, the service manager's reload: a site added to Setting.dat is converted without a
// restart, while a writer goes on into another site's source and none of its lines is lost
// or doubled; a damaged file on a later reload leaves the list in use, and the log says why.
void TestApp::reloadTakesTheNewListBetweenCycles() {
    const auto kept = [&](const QString& name, const QString& stem) {
        return site({.name = name,
                     .start = QStringLiteral("1"),
                     .count = QStringLiteral("2"),
                     .source = path("work/" + stem + ".txt"),
                     .save1 = path("work/" + stem + "-1.txt"),
                     .save2 = path("work/" + stem + "-2.txt"),
                     .autoRun = true});
    };
    const Site a = kept(QStringLiteral("a"), QStringLiteral("a"));
    const Site b = kept(QStringLiteral("b"), QStringLiteral("b"));
    QVERIFY(QDir().mkpath(path("data")));
    QVERIFY(writeFile(path("data/Setting.dat"), settingsImage({{0, a}})));
    ProgramRun program(Program);
    QVERIFY(program.start({"--data-dir", path("data")}));

    // A logger of its own, appending numbered lines to a's source throughout.
    constexpr int Lines = 600;
    QProcess writer;
    writer.start("bash",
                 {"-c", QStringLiteral("for i in $(seq 1 %1); do echo \"$i,t,1,2,3\" >>'%2'; "
                                       "sleep 0.01; done")
                            .arg(Lines)
                            .arg(path("work/a.txt"))});
    QVERIFY(writer.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!readFile(path("work/a-2.txt")).isEmpty(), 30000);

    QVERIFY(writeFile(path("work/b.txt"), "x,t,1,2,3\n"));
    QVERIFY(writeFile(path("data/Setting.dat"), settingsImage({{0, a}, {1, b}})));
    QCOMPARE(::kill(program.pid(), SIGHUP), 0);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/b-2.txt")), QByteArray("x,t,1,2\r\n"), 30000);
    QVERIFY2(writer.state() == QProcess::Running, "the writer ended before the reload was seen");

    QVERIFY(writer.waitForFinished(120000));
    QByteArray expected;
    for (int i = 1; i <= Lines; ++i)
        expected += QByteArray::number(i) + ",t,1,2\r\n";
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/a-2.txt")), expected, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/a-1.txt")), expected, 30000);
    QVERIFY(readFile(path("data/LogFile.Log")).contains("reloaded: 2 sites"));

    // Cut short, as by a copy that stopped half way: both sites stay, and go on converting.
    const QByteArray whole = readFile(path("data/Setting.dat"));
    QVERIFY(writeFile(path("data/Setting.dat"), whole.left(3000)));
    QCOMPARE(::kill(program.pid(), SIGHUP), 0);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(path("data/LogFile.Log")).contains("was not reloaded"),
                             30000);
    QVERIFY(readFile(path("data/LogFile.Log")).contains("Read beyond end of file"));
    QVERIFY(appendFile(path("work/b.txt"), "y,t,1,2,3\n"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(path("work/b-2.txt")), QByteArray("x,t,1,2\r\ny,t,1,2\r\n"),
                              30000);
    QVERIFY(program.stopWith(SIGTERM));
    QCOMPARE(readFile(path("data/Setting.dat")), whole.left(3000)); // not replaced by the run
}

#include "tst_app.moc"
