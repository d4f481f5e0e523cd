#include "paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace pq {

namespace {
QString& overrideFolder() {
    static QString folder;
    return folder;
}

QString withSlash(QString folder) {
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}
} // namespace

QString exeFolder() {
    if (!overrideFolder().isEmpty())
        return overrideFolder();
    // /proc/self/exe names the running binary whatever the current directory is.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (!exe.isEmpty())
        return withSlash(QFileInfo(exe).absolutePath());
    return withSlash(QCoreApplication::applicationDirPath());
}

void setExeFolderForTesting(const QString& folder) {
    overrideFolder() = folder.isEmpty() ? QString() : withSlash(folder);
}

} // namespace pq
