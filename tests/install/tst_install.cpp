/*
 * Installs the build into a temporary prefix, then checks that tree, the Debian package and the
 * launcher from outside, by running the real commands and looking at exit codes, output and files.
 * The install happens once, before the tests, which then read the prefix or start programs from
 * it. One list of relative paths serves for both the install and the package, so a file added to
 * the install rules has to be added there too. Tests that start the launcher from the prefix give
 * it a home folder inside a temporary folder of their own.
 */
#include "../support/programrun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace pq::test;

namespace {

// Part of the names of the desktop entry, the metainfo file and the icons, and the value of the
// entry's Icon key.
const QString AppId = QStringLiteral("org.pquellisardo.pQuellisardo");
// Comes from the build as a macro, so the program's output and the package's name and field are
// held against one value.
const QString Version = QStringLiteral(PQ_VERSION);
const QList<int> IconSizes = {16, 22, 24, 32, 48, 64, 128, 256};

// A status of -1 covers a command that did not start, ran out of time or crashed, so comparing
// with 0 fails for each of them. Tests of optional tools look at `started` first to tell a missing
// tool apart.
struct Outcome {
    bool started = false;
    int status = -1;
    QString out;
    QString err;
    QString all() const { return out + err; }
};

// Runs a command to its end (a package build may take a while on a busy machine).
Outcome run(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    Outcome o;
    o.started = p.waitForStarted(30000);
    // The exit code counts only after a normal exit; after a crash it would mean nothing. On a
    // timeout the status stays -1, and QProcess kills the command when `p` goes out of scope.
    if (o.started && p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit)
        o.status = p.exitCode();
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
}

// Width and height from a PNG file's header; 0 x 0 when it is no PNG.
QSize pngSize(const QString& path) {
    // 24 bytes reach just to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk
    // name, then 4 each of width and height.
    const QByteArray head = readFile(path).left(24);
    if (head.size() < 24 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR")
        return {};
    // Big-endian, four bytes from `at`. The casts to uchar keep a byte above 127 from turning
    // negative: 00 00 01 00 gives 256, and 00 00 00 80 gives 128.
    auto be32 = [&](int at) {
        return int((uchar(head[at]) << 24) | (uchar(head[at + 1]) << 16) |
                   (uchar(head[at + 2]) << 8) | uchar(head[at + 3]));
    };
    return {be32(16), be32(20)};
}

// The paths an install holds, relative to its prefix, whatever the prefix is called.
QStringList installedFiles() {
    QStringList files{"bin/pquellisardo",
                      "libexec/pquellisardo/pQuellisardo",
                      "lib/systemd/user/pquellisardo.service",
                      "share/applications/" + AppId + ".desktop",
                      "share/metainfo/" + AppId + ".metainfo.xml",
                      "share/icons/hicolor/scalable/apps/" + AppId + ".svg",
                      "share/doc/pquellisardo/README.md",
                      "share/doc/pquellisardo/examples/prometheus/prometheus.yml",
                      "share/doc/pquellisardo/examples/prometheus/pquellisardo.rules.yml"};
    // The first arg() fills both places of %1, the second fills %2: size 16 gives
    // hicolor/16x16/apps/ and the icon's name.
    for (const int size : IconSizes)
        files << QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(AppId);
    return files;
}

// Starts from the system environment so that PATH and the like stay, then takes away what would
// let the caller's own settings decide the data folder. The offscreen platform lets the program
// start with no display.
QProcessEnvironment launcherEnvironment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.remove("XDG_DATA_HOME");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

} // namespace

class TestInstall : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void installPutsEveryFileInPlace();
    void desktopEntryIsValid();
    void metainfoIsValid();
    void launcherMakesTheUsersDataFolder_data();
    void launcherMakesTheUsersDataFolder();
    void launcherHelpAndVersionMakeNoFolder();
    void installedLauncherRunsTheAutomaticRun();
    void debianPackage();

private:
    QString prefixed(const QString& relative) const { return m_prefix + '/' + relative; }
    // Holds the prefix and what debianPackage builds and unpacks, so it has to live as long as the
    // test object.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_prefix;
};

// Runs once before the other tests; when a check fails here, Qt Test runs none of them, as they
// would have no prefix to look at.
void TestInstall::initTestCase() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_prefix = m_dir->filePath("prefix");
    const Outcome o = run(PQ_CMAKE, {"--install", PQ_BUILD_DIR, "--prefix", m_prefix});
    QVERIFY2(o.status == 0, qPrintable(o.all()));
}

void TestInstall::installPutsEveryFileInPlace() {
    // Checked one by one first, so that a missing file is reported by name; the comparison of
    // whole lists at the end finds what is there in excess.
    for (const QString& file : installedFiles())
        QVERIFY2(QFileInfo(prefixed(file)).isFile(), qPrintable(file));
    for (const char* program : {"bin/pquellisardo", "libexec/pquellisardo/pQuellisardo"})
        QVERIFY(QFileInfo(prefixed(program)).isExecutable());
    for (const int size : IconSizes) {
        const QString png =
            QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(AppId);
        // The picture's real size must match the folder it lies in, so an icon copied under the
        // wrong size is found.
        QCOMPARE(pngSize(prefixed(png)), QSize(size, size));
    }
    // Nothing else: no test, benchmark or library of the build.
    QStringList all;
    QDirIterator it(m_prefix, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        all << QDir(m_prefix).relativeFilePath(it.next());
    // QDirIterator gives the files in no set order, so both lists are sorted before they are
    // compared.
    all.sort();
    QStringList expected = installedFiles();
    expected.sort();
    QCOMPARE(all, expected);
}

void TestInstall::desktopEntryIsValid() {
    const QString entry = prefixed("share/applications/" + AppId + ".desktop");
    const Outcome o = run("desktop-file-validate", {entry});
    QVERIFY2(o.started, "desktop-file-validate missing: run scripts/setup.sh");
    // Any output fails the test as well, so a mere warning from the validator counts although its
    // exit code is 0.
    QVERIFY2(o.status == 0 && o.all().isEmpty(), qPrintable(o.all()));
    const QString text = QString::fromUtf8(readFile(entry));
    // The line break in front ties the key to the start of a line: a line
    // "GenericName=pQuellisardo" would not match.
    QVERIFY(text.contains("\nName=pQuellisardo\n"));
    QVERIFY(text.contains("\nName[ko]="));
    QVERIFY(text.contains("\nIcon=" + AppId + "\n"));
}

void TestInstall::metainfoIsValid() {
    const Outcome o = run("appstreamcli", {"validate", "--no-net",
                                           prefixed("share/metainfo/" + AppId + ".metainfo.xml")});
    QVERIFY2(o.started, "appstreamcli missing: run scripts/setup.sh");
    QVERIFY2(o.status == 0, qPrintable(o.all()));
}

void TestInstall::launcherMakesTheUsersDataFolder_data() {
    QTest::addColumn<QString>("xdgDataHome"); // "-" for unset; "@" stands for the test's folder
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("folder"); // relative to the test's folder
    QTest::newRow("XDG_DATA_HOME unset")
        << "-" << QStringList() << "home/.local/share/pQuellisardo";
    QTest::newRow("XDG_DATA_HOME set") << "@/xdg" << QStringList() << "xdg/pQuellisardo";
    QTest::newRow("XDG_DATA_HOME relative, so ignored")
        << "xdg" << QStringList() << "home/.local/share/pQuellisardo";
    // XDG_DATA_HOME is set here too, so the row also shows that the folder given on the command
    // line wins over it.
    QTest::newRow("a data folder given to the launcher")
        << "@/xdg" << QStringList{"--bogus", "--data-dir", "@/given"} << "given";
}

// The first start makes the folder (for the user alone) and runs the program in it; no
// other folder is made.
void TestInstall::launcherMakesTheUsersDataFolder() {
    QFETCH(QString, xdgDataHome);
    QFETCH(QStringList, arguments);
    QFETCH(QString, folder);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir().mkpath(dir.filePath("home")));
    QProcessEnvironment env = launcherEnvironment(dir.filePath("home"));
    if (xdgDataHome != "-")
        env.insert("XDG_DATA_HOME", xdgDataHome.replace("@", dir.path()));
    arguments.replaceInStrings("@", dir.path());
    const QString data = dir.filePath(folder);

    ProgramRun launcher(prefixed("bin/pquellisardo"));
    launcher.process().setProcessEnvironment(env);
    // A relative XDG_DATA_HOME would be resolved against this folder. If the launcher followed
    // "xdg" instead of ignoring it, xdg/pQuellisardo would appear here and the last loop would
    // find it.
    launcher.process().setWorkingDirectory(dir.path());
    launcher.process().setArguments(arguments);
    launcher.process().start();
    QVERIFY(launcher.process().waitForStarted());
    // The lock file in the expected folder is the sign that the program itself is running there,
    // not just that the launcher made the folder.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(data + "/pQuellisardo.lock"), 30000);
    // The row that passes a data folder is left out: the permissions are checked only where the
    // launcher chose the folder itself.
    if (arguments.isEmpty())
        QCOMPARE(QFileInfo(data).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    QVERIFY(launcher.stopWith(SIGTERM));
    // A clean stop takes the lock file away again; one left behind would show that the program was
    // cut off.
    QVERIFY(!QFileInfo::exists(data + "/pQuellisardo.lock"));
    // Looks at the folders of the other rows, leaving out the one this row expects.
    for (const char* other : {"home/.local/share/pQuellisardo", "xdg/pQuellisardo", "given"})
        if (folder != QLatin1String(other))
            QVERIFY2(!QFileInfo::exists(dir.filePath(other)), other);
}

void TestInstall::launcherHelpAndVersionMakeNoFolder() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The home folder is named but not made, and XDG_DATA_HOME is unset, so a data folder made by
    // mistake would bring the home folder into being, which the last check would notice.
    QProcessEnvironment env = launcherEnvironment(dir.filePath("home"));
    const Outcome version = run(prefixed("bin/pquellisardo"), {"--version"}, env);
    QCOMPARE(version.status, 0);
    QCOMPARE(version.out, "pQuellisardo " + Version + "\n");
    const Outcome help = run(prefixed("bin/pquellisardo"), {"--help"}, env);
    QCOMPARE(help.status, 0);
    QVERIFY(help.out.contains("--data-dir <folder>"));
    QVERIFY(!QFileInfo::exists(dir.filePath("home")));
}

// The installed launcher, offscreen, as the user service runs it: a Setting.dat in the
// user's data folder is converted by the automatic run, and a stop ends it cleanly.
void TestInstall::installedLauncherRunsTheAutomaticRun() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString data = dir.filePath("xdg/pQuellisardo");
    const QString work = dir.filePath("work");
    QVERIFY(QDir().mkpath(work));
    QVERIFY(writeConvertingSite(data, work));
    QVERIFY(writeFile(work + "/in.txt", RunSource));
    QProcessEnvironment env = launcherEnvironment(dir.filePath("home"));
    env.insert("XDG_DATA_HOME", dir.filePath("xdg"));

    ProgramRun launcher(prefixed("bin/pquellisardo"));
    launcher.process().setProcessEnvironment(env);
    launcher.process().start();
    QVERIFY(launcher.process().waitForStarted());
    // Both result files are written before the cycle's sync and the source deleted after it:
    // each is waited for on its own, in no order.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(work + "/out2.txt"), RunResult, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(work + "/out1.txt"), RunResult, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(work + "/in.txt"), 30000);
    QVERIFY(launcher.stopWith(SIGTERM));
    // The whole list is compared, so a lock file or any other plain file left beside the settings
    // fails the test.
    QCOMPARE(QDir(data).entryList(QDir::Files), QStringList{"Setting.dat"});
}

// The package: named as apt expects, dependencies found by dpkg-shlibdeps, every file
// under /usr, no maintainer scripts (nothing may touch the users' data folders), and
// the unpacked program runs.
void TestInstall::debianPackage() {
    const QString out = m_dir->filePath("package");
    const Outcome built = run(PQ_CPACK, {"-G", "DEB", "-B", out, "--config",
                                         QStringLiteral(PQ_BUILD_DIR) + "/CPackConfig.cmake"});
    QVERIFY2(built.status == 0, qPrintable(built.all()));
    const QStringList debs = QDir(out).entryList({"pquellisardo_*.deb"}, QDir::Files);
    // Must come before debs.first(): on a failure QCOMPARE leaves the test, so first() is not
    // called on an empty list.
    QCOMPARE(debs.size(), 1);
    const QString deb = QDir(out).filePath(debs.first());
    // The underscore after the version makes it match in full: a package of 1.20 would not pass
    // for version 1.2.
    QVERIFY2(debs.first().startsWith("pquellisardo_" + Version + "_"), qPrintable(debs.first()));

    const Outcome fields = run("dpkg-deb", {"--field", deb, "Package", "Version", "Depends"});
    QCOMPARE(fields.status, 0);
    QVERIFY2(fields.out.contains("Package: pquellisardo\n"), qPrintable(fields.out));
    QVERIFY2(fields.out.contains("Version: " + Version + "\n"), qPrintable(fields.out));
    // Matched as parts of names, so "libqt6core6" also accepts "libqt6core6t64", and "libicu"
    // accepts any number after it.
    for (const char* dependency : {"libqt6widgets6", "libqt6core6", "libicu", "libc6",
                                   "fonts-nanum", "libqt6svg6", "libqt6httpserver6"})
        QVERIFY2(fields.out.contains(QLatin1String(dependency)), qPrintable(fields.out));

    const Outcome listing = run("dpkg-deb", {"--contents", deb});
    QCOMPARE(listing.status, 0);
    // The space in front and the line break behind make the whole path match, not just the start
    // of a longer one.
    for (const QString& file : installedFiles())
        QVERIFY2(listing.out.contains(" ./usr/" + file + "\n"), qPrintable(file));

    const QString control = m_dir->filePath("control");
    QCOMPARE(run("dpkg-deb", {"--control", deb, control}).status, 0);
    for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
        QVERIFY2(!QFileInfo::exists(control + '/' + script), script);

    const QString unpacked = m_dir->filePath("unpacked");
    QCOMPARE(run("dpkg-deb", {"-x", deb, unpacked}).status, 0);
    // With both variables gone, --version has to answer without reaching a display server.
    QProcessEnvironment noDisplay = QProcessEnvironment::systemEnvironment();
    noDisplay.remove("DISPLAY");
    noDisplay.remove("WAYLAND_DISPLAY");
    // The program is run directly first, then through the unpacked launcher, which must print the
    // same. The launcher therefore has to find the program under the unpacked folder, away from
    // where the package would be installed.
    const Outcome version =
        run(unpacked + "/usr/libexec/pquellisardo/pQuellisardo", {"--version"}, noDisplay);
    QCOMPARE(version.status, 0);
    QCOMPARE(version.out, "pQuellisardo " + Version + "\n");
    QCOMPARE(run(unpacked + "/usr/bin/pquellisardo", {"--version"}, noDisplay).out, version.out);
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
