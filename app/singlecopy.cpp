/*
 * Decides whether a starting copy runs, attaches to the copy already running or exits. The lock is
 * tried first; only when another copy holds it, and there is a screen, is the client connected to
 * that copy. The caller owns both the lock and the client and acts on the returned FolderTurn.
 */
#include "singlecopy.h"

#include "log/errorlog.h"
#include "platform/folderlock.h"
#include "platform/paths.h"
#include "remote/channel.h"
#include "ui/dialogs.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QThread>

#include <cstdio>

namespace pq {

namespace {

void printLine(const QString& text) {
    const QByteArray bytes = QStringLiteral("pQuellisardo: %1\n").arg(text).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// The offscreen and minimal platforms have no one to click a box away: a box there would
// hold the copy forever.
bool hasScreen() {
    const QString platform = QGuiApplication::platformName();
    return platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal");
}

} // namespace

FolderTurn holdDataFolder(FolderLock& lock, remote::ControlClient& client) {
    switch (lock.take()) {
    case FolderLock::Outcome::Taken:
        return FolderTurn::Run;
    case FolderLock::Outcome::Unavailable:
        printLine(QStringLiteral("cannot make the lock file %1; nothing keeps a second copy "
                                 "from running in this folder.")
                      .arg(lock.path()));
        // Run is also the answer without a lock, so it does not prove that this copy holds one.
        return FolderTurn::Run;
    case FolderLock::Outcome::HeldByAnother:
        break;
    }
    const QString folder = exeFolder();
    // A value of 0 or less leaves the process number out of the message.
    const qint64 pid = lock.holderPid();
    const QString copy =
        QStringLiteral("Another copy is already running in %1%2")
            .arg(folder, pid > 0 ? QStringLiteral(" (process %1)").arg(pid) : QString());
    QString why;
    bool attached = false;
    if (hasScreen()) {
        // A copy that started a moment ago may not listen yet: it gets a few seconds.
        const QDeadlineTimer deadline(5000);
        // Connects before looking at the deadline, so at least one attempt is made. An attempt
        // under way is not cut short, so the wait can pass five seconds.
        while (!(attached = client.connectTo(folder, 500, &why)) && !deadline.hasExpired())
            QThread::msleep(100);
    }
    if (attached) {
        printLine(copy + QStringLiteral("; this window shows it and asks it to convert."));
        return FolderTurn::Attach;
    }
    // Without a screen no connection was tried, so why is still empty and the shorter message is
    // used.
    const QString message =
        copy + (why.isEmpty() ? QStringLiteral("; this copy does not start.")
                              : QStringLiteral("; this copy does not start, and cannot show it: "
                                               "%1")
                                    .arg(why));
    // Standard error and the log come before the box, which waits for a click, so the reason is
    // recorded however long it stays open.
    printLine(message);
    logError(message);
    if (hasScreen())
        boxes::notice(nullptr,
                      QStringLiteral("이 폴더에서 이미 실행 중인 프로그램이 있어 종료합니다.\n%1")
                          .arg(folder));
    return FolderTurn::Exit;
}

} // namespace pq
