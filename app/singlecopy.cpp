#include "singlecopy.h"

#include "log/errorlog.h"
#include "platform/folderlock.h"
#include "platform/paths.h"
#include "ui/dialogs.h"

#include <QGuiApplication>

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

bool holdDataFolder(FolderLock& lock) {
    switch (lock.take()) {
    case FolderLock::Outcome::Taken:
        return true;
    case FolderLock::Outcome::Unavailable:
        printLine(QStringLiteral("cannot make the lock file %1; nothing keeps a second copy "
                                 "from running in this folder.")
                      .arg(lock.path()));
        return true;
    case FolderLock::Outcome::HeldByAnother:
        break;
    }
    const QString folder = exeFolder();
    const qint64 pid = lock.holderPid();
    const QString message =
        QStringLiteral("Another copy is already running in %1%2; this copy does not start.")
            .arg(folder, pid > 0 ? QStringLiteral(" (process %1)").arg(pid) : QString());
    printLine(message);
    logError(message);
    if (hasScreen())
        boxes::notice(nullptr,
                      QStringLiteral("이 폴더에서 이미 실행 중인 프로그램이 있어 종료합니다.\n%1")
                          .arg(folder));
    return false;
}

} // namespace pq
