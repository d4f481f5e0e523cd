#pragma once

// The real program in a process of its own, as an operator or a service manager runs it:
// on the offscreen platform, with a data folder whose Setting.dat a test writes.

#include "sitefixture.h"

#include <QDir>
#include <QProcess>

#include <csignal>

namespace pq::test {

// One line in code page 949 (가나) and one ended by a lone LF; sensor start 1 and count 2
// keep fields 0 to 3 of each, written with CR LF.
inline const QByteArray RunSource("\xB0\xA1\xB3\xAA,t1,10,20,30\r\nb,t2,11,21,31\n");
inline const QByteArray RunResult("\xB0\xA1\xB3\xAA,t1,10,20\r\nb,t2,11,21\r\n");

// Setting.dat in `dataFolder` with one site of the automatic run that converts
// `work`/in.txt into `work`/out1.txt and `work`/out2.txt and deletes the source.
inline bool writeConvertingSite(const QString& dataFolder, const QString& work) {
    const Site s = site({.name = QStringLiteral("site"),
                         .start = QStringLiteral("1"),
                         .count = QStringLiteral("2"),
                         .source = QDir(work).filePath(QStringLiteral("in.txt")),
                         .save1 = QDir(work).filePath(QStringLiteral("out1.txt")),
                         .save2 = QDir(work).filePath(QStringLiteral("out2.txt")),
                         .autoRun = true,
                         .deleteSource = true});
    return QDir().mkpath(dataFolder) &&
           writeFile(QDir(dataFolder).filePath(QStringLiteral("Setting.dat")),
                     settingsImage({{0, s}}));
}

// A running copy of the program; killed if a test leaves it running.
class ProgramRun {
public:
    explicit ProgramRun(const QString& program) { m_process.setProgram(program); }
    ~ProgramRun() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // On the offscreen platform unless `screen` gives another environment.
    bool start(const QStringList& arguments, const QString& workingFolder = QString(),
               const QProcessEnvironment& screen = QProcessEnvironment()) {
        QProcessEnvironment env = screen;
        if (env.isEmpty()) {
            env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        }
        m_process.setProcessEnvironment(env);
        m_process.setArguments(arguments);
        if (!workingFolder.isEmpty())
            m_process.setWorkingDirectory(workingFolder);
        m_process.start();
        return m_process.waitForStarted(10000);
    }

    // Sends `signal` and waits for the end; true when it ended by itself with status 0.
    bool stopWith(int signal) {
        if (m_process.state() == QProcess::NotRunning)
            return false;
        ::kill(pid(), signal);
        return finished() && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }
    bool finished(int ms = 30000) {
        return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(ms);
    }

    qint64 pid() const { return m_process.processId(); }
    QProcess& process() { return m_process; }
    QString standardError() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
};

} // namespace pq::test
