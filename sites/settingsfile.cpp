#include "settingsfile.h"

#include "sitetable.h"

#include "log/errorlog.h"
#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/paths.h"

namespace pq {

namespace {

const QString SettingFileName = QStringLiteral("Setting.dat");
// As long as "Setting.dat", so every path that may hold the settings file may hold it too.
const QString TempFileName = QStringLiteral("Setting.tmp");
const QString BadFileSuffix = QStringLiteral(".bad");

// The settings file that the last load could not read, kept before the next save
// replaces it; empty when there is none.
QString& unreadablePath() {
    static QString path;
    return path;
}

void check(int rc) {
    if (rc != 0)
        throw IoError(rc);
}

QString checkedPath() {
    QString path = settingFilePath();
    if (path.size() > MaxPathLength)
        throw IoError(code::PathNotFound);
    return path;
}

// A settings file that cannot be written must fail the save with its own code, before
// anything is written: the replacement by rename would otherwise slip past it.
void checkWritable(const QString& path) {
    NativeFile existing;
    const int rc = existing.open(path, Access::Write, Disposition::OpenExisting, Share::ReadWrite);
    if (rc != 0 && rc != code::FileNotFound)
        throw IoError(rc);
}

// Keeps a file the last load could not read, so replacing it loses no sites for good.
void keepUnreadableFile(const QString& path) {
    if (unreadablePath() != path)
        return;
    unreadablePath().clear();
    if (!fileExists(path))
        return;
    const QString badPath = path + BadFileSuffix;
    if (const int rc = renameFile(path, badPath); rc != 0) {
        logError(QStringLiteral("Unreadable settings file \"%1\" could not be kept as \"%2\": %3")
                     .arg(path, badPath, IoError::messageFor(rc)));
        return;
    }
    logError(QStringLiteral("Unreadable settings file kept as \"%1\"").arg(badPath));
}

void writeTempFile(const QString& tempPath) {
    NativeFile temp;
    int rc = temp.open(tempPath, Access::ReadWrite, Disposition::CreateAlways, Share::ReadWrite);
    if (rc != 0)
        throw IoError(rc);
    // The whole table in one write request.
    qint64 written = 0;
    rc = temp.write(reinterpret_cast<const char*>(_Deviceinfo), SettingFileSize, &written);
    if (rc == 0 && written != SettingFileSize)
        rc = code::DiskFull;
    if (rc == 0)
        rc = temp.sync();
    temp.close();
    if (rc != 0) {
        deleteFile(tempPath);
        throw IoError(rc);
    }
}

} // namespace

QString settingFilePath() {
    return exeFolder() + SettingFileName;
}

void SettingSave() {
    const QString path = checkedPath();
    const QString folder = exeFolder();
    const QString tempPath = folder + TempFileName;

    checkWritable(path);
    writeTempFile(tempPath);
    keepUnreadableFile(path);
    if (const int rc = renameFile(tempPath, path); rc != 0) {
        deleteFile(tempPath);
        throw IoError(rc);
    }
    check(syncFolder(folder));
}

void SettingOpen() {
    const QString path = checkedPath();
    if (!fileExists(path))
        return;

    NativeFile file;
    qint64 got = 0;
    int rc = file.open(path, Access::ReadWrite, Disposition::OpenExisting, Share::ReadWrite);
    // One read request straight into the table: a short file leaves what it had over
    // the start of the table.
    if (rc == 0)
        rc = file.read(reinterpret_cast<char*>(_Deviceinfo), SettingFileSize, &got);
    if (rc == 0 && got < SettingFileSize)
        rc = code::ReadBeyondEnd;
    file.close();
    if (rc != 0) {
        unreadablePath() = path;
        throw IoError(rc);
    }
    if (unreadablePath() == path)
        unreadablePath().clear();
}

QString settingFileProblem() {
    try {
        const QString path = checkedPath();
        if (!fileExists(path))
            return IoError::messageFor(code::FileNotFound);
        NativeFile file;
        QByteArray image(SettingFileSize, Qt::Uninitialized);
        qint64 got = 0;
        int rc = file.open(path, Access::Read, Disposition::OpenExisting, Share::ReadWrite);
        if (rc == 0)
            rc = file.read(image.data(), SettingFileSize, &got);
        if (rc == 0 && got < SettingFileSize)
            rc = code::ReadBeyondEnd;
        return rc == 0 ? QString() : IoError::messageFor(rc);
    } catch (const Error& e) {
        return e.message();
    }
}

} // namespace pq
