#include "commandline.h"
#include "singlecopy.h"

#include "log/errorlog.h"
#include "metrics/metricsserver.h"
#include "platform/folderlock.h"
#include "platform/paths.h"
#include "platform/stopsignals.h"
#include "remote/channel.h"
#include "ui/appsetup.h"
#include "ui/guard.h"
#include "ui/mainwindow.h"
#include "ui/style.h"

#include <QApplication>
#include <QDateTime>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// The backstop: handlers are guarded where they are connected, but nothing that
// escapes anywhere else may cross the event loop either.
class Application : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        bool handled = false;
        pq::guarded(receiver, [&] { handled = QApplication::notify(receiver, event); });
        return handled;
    }
};

// Without a display the automatic run still works: start on the offscreen platform.
void chooseOffscreenWithoutDisplay() {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fprintf(stderr, "pQuellisardo: no display found; running on the offscreen "
                             "platform (the automatic run works without a screen).\n");
    }
}

// A cycle of 255 sites holds up to three files per site open until its sync: take all the
// handles the system allows (the soft limit is often a quarter of it or less).
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Blocks of 1 MB and more (the pieces of a large source) are mapped each for itself and go
// back to the system when freed. The C library's default raises that bound as large blocks
// are freed, and then the pieces, made on threads of their own, each with a heap of its own,
// stay in those heaps once freed: some 20 MB more at the peak of a 500 MB conversion.
void returnLargeBlocksWhenFreed() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

// A stop signal takes the path of a close request (the timer stops first), between two
// events, and also ends a modal box's loop if one is open.
void closeOnStopSignal(pq::StopSignals& stop, pq::TFmMorvanta& window) {
    QObject::connect(&stop, &pq::StopSignals::stopRequested, &window, [&window](int number) {
        std::fprintf(stderr, "pQuellisardo: stopping on signal %d.\n", number);
        window.close();
        QCoreApplication::quit();
    });
}

// The monitoring endpoint, when asked for. One that cannot be bound is said on standard error
// and in the log, and the automatic run goes on without it: monitoring never stops the
// conversion (and the copy shows as down where it is scraped).
std::unique_ptr<pq::MetricsServer> serveMetrics(const pq::CommandLine& commandLine,
                                                qint64 startMs) {
    if (!commandLine.metrics)
        return nullptr;
    const auto& [address, port] = *commandLine.metrics;
    const QString where =
        (address.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]:%2")
                                                             : QStringLiteral("%1:%2"))
            .arg(address.toString())
            .arg(port);
    auto server = std::make_unique<pq::MetricsServer>(
        pq::ProgramFacts{QByteArrayLiteral(PQ_VERSION), startMs});
    QString error;
    if (!server->listen(address, port, &error)) {
        const QString message =
            QStringLiteral("Cannot serve the figures for monitoring at %1: %2").arg(where, error);
        std::fprintf(stderr, "pQuellisardo: %s\n", message.toUtf8().constData());
        pq::logError(message);
        return nullptr;
    }
    std::fprintf(stderr, "pQuellisardo: figures for monitoring at http://%s/metrics\n",
                 where.toUtf8().constData());
    return server;
}

// The channel that windows started later for this folder attach through. One that cannot
// be opened is said on standard error and in the log; the automatic run goes on without it.
std::unique_ptr<pq::remote::ControlServer> serveWindows() {
    auto server = std::make_unique<pq::remote::ControlServer>();
    QString error;
    if (!server->listen(pq::exeFolder(), &error)) {
        const QString message = QStringLiteral("Windows cannot attach to this copy: %1").arg(error);
        std::fprintf(stderr, "pQuellisardo: %s\n", message.toUtf8().constData());
        pq::logError(message);
        return nullptr;
    }
    return server;
}

} // namespace

int main(int argc, char* argv[]) {
    returnLargeBlocksWhenFreed();
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    const pq::CommandLine commandLine = pq::readCommandLine(pq::argumentsOf(argc, argv));
    if (commandLine.exitStatus)
        return *commandLine.exitStatus;
    pq::makeDataFolder(commandLine.dataFolder);
    pq::setDataFolder(commandLine.dataFolder);

    chooseOffscreenWithoutDisplay();
    raiseOpenFileLimit();
    Application app(argc, argv);
    // The title is the application's name, not its display name, so window captions
    // stay exactly as given.
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
    // Ties the window to the installed menu entry (its icon and name on the desktop).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.pquellisardo.pQuellisardo"));

    // From here on a stop signal waits for the event loop instead of ending the process
    // outright, so a copy stopped while it starts up still gives its lock back.
    pq::StopSignals stop;

    // Qt's Korean texts and the icon first: the second copy's notice box uses them.
    pq::prepareApplication();
    pq::FolderLock folderLock(pq::exeFolder());
    pq::remote::ControlClient copy;
    const pq::FolderTurn turn = pq::holdDataFolder(folderLock, copy);
    if (turn == pq::FolderTurn::Exit)
        return pq::ExitFolderInUse;
    const bool attached = turn == pq::FolderTurn::Attach;

    const QString styleName = QStringLiteral("Amethyst Kamri");
    if (!pq::selectStyle(styleName))
        QMessageBox::critical(nullptr, QApplication::applicationName(),
                              QStringLiteral("Style '%1' not found.").arg(styleName));

    // The running copy's figures are served by that copy.
    const std::unique_ptr<pq::MetricsServer> metrics =
        attached ? nullptr : serveMetrics(commandLine, startMs);
    const std::unique_ptr<pq::remote::ControlServer> windows = attached ? nullptr : serveWindows();

    int rc = 0;
    {
        pq::TFmMorvanta window;
        if (attached)
            window.attachTo(&copy);
        else if (windows)
            window.serveWindows(windows.get());
        closeOnStopSignal(stop, window);
        QObject::connect(&stop, &pq::StopSignals::reloadRequested, &window,
                         [&window] { pq::guarded(&window, [&] { window.reloadSettings(); }); });
        window.show();
        if (metrics) {
            const auto publish = [&metrics](const pq::RunState& run, int sites) {
                metrics->publish(pq::figuresOf(run, sites));
            };
            publish(window.runState(), window.ProjectView->topLevelItemCount());
            window.setCycleListener(publish);
        }
        rc = app.exec();
    }
    pq::LogMessage.clear();
    return rc;
}
