/*
 * Sorts files by kind from the mode bits that stat and fstat report, and words that kind for log
 * lines. A path and an open descriptor both end in fileKindOf, so the two ways of asking agree on
 * the same file.
 */
#include "filekind.h"

#include "paths.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pq {

FileKind fileKindOf(mode_t mode) {
    if (S_ISREG(mode))
        return FileKind::Regular;
    if (S_ISDIR(mode))
        return FileKind::Folder;
    if (S_ISFIFO(mode))
        return FileKind::Fifo;
    if (S_ISCHR(mode))
        return FileKind::CharacterDevice;
    if (S_ISBLK(mode))
        return FileKind::BlockDevice;
    if (S_ISSOCK(mode))
        return FileKind::Socket;
    return FileKind::Other;
}

FileKind fileKindAt(const QString& path) {
    // The limit counts UTF-16 units of the text, not encoded bytes: 259 pass, 260 answer Missing
    // without asking the system.
    if (path.isEmpty() || path.size() > MaxPathLength)
        return FileKind::Missing;
    struct stat st {};
    // stat does not open the file, so a FIFO without a writer cannot block here.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return FileKind::Missing;
    return fileKindOf(st.st_mode);
}

FileKind fileKindOfHandle(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return FileKind::Missing;
    return fileKindOf(st.st_mode);
}

QString fileKindName(FileKind kind) {
    switch (kind) {
    case FileKind::Missing:
        return QStringLiteral("missing");
    case FileKind::Regular:
        return QStringLiteral("a regular file");
    case FileKind::Folder:
        return QStringLiteral("a folder");
    case FileKind::Fifo:
        return QStringLiteral("a FIFO (named pipe)");
    case FileKind::CharacterDevice:
        return QStringLiteral("a character device");
    case FileKind::BlockDevice:
        return QStringLiteral("a block device");
    case FileKind::Socket:
        return QStringLiteral("a socket");
    // Leaves the switch for the general text below, which also serves a value outside the enum.
    case FileKind::Other:
        break;
    }
    return QStringLiteral("a special file");
}

QString notRegularFileText(FileKind kind) {
    return QStringLiteral("It is %1, not a regular file.").arg(fileKindName(kind));
}

} // namespace pq
