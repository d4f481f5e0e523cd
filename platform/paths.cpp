#include "paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace pq {

namespace {
QString& testFolder() {
    static QString folder;
    return folder;
}

QString& dataFolder() {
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
    if (!testFolder().isEmpty())
        return testFolder();
    if (!dataFolder().isEmpty())
        return dataFolder();
    // /proc/self/exe names the running binary whatever the current directory is.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (!exe.isEmpty())
        return withSlash(QFileInfo(exe).absolutePath());
    return withSlash(QCoreApplication::applicationDirPath());
}

void setDataFolder(const QString& folder) {
    // Made absolute once, so a later change of the current directory moves nothing.
    dataFolder() = folder.isEmpty()
                       ? QString()
                       : withSlash(QDir::cleanPath(QDir::current().absoluteFilePath(folder)));
}

void setExeFolderForTesting(const QString& folder) {
    testFolder() = folder.isEmpty() ? QString() : withSlash(folder);
}

} // namespace pq
