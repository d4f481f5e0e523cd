#include "fileturn.h"

#include "fileio.h"

#include <QFile>

#include <sys/stat.h>

namespace pq {

bool turnFileWhenFull(const QString& path, const QString& older, qint64 limit) {
    NativeFile file;
    // The lock of a writer that lets others only read: no line is being added meanwhile.
    if (file.open(path, Access::ReadWrite, Disposition::OpenExisting, Share::Read) != 0)
        return false;
    if (file.size() < limit)
        return false;
    struct stat held {};
    struct stat named {};
    if (::fstat(file.handle(), &held) != 0 ||
        ::stat(QFile::encodeName(path).constData(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return false; // turned by someone else since it was opened
    return renameFile(path, older) == 0;
}

} // namespace pq
