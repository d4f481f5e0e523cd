#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// What a path names. Only regular files are read as sources or written as results: a
// FIFO, a device or a socket may never answer, so nothing here ever waits on one.
namespace pq {

enum class FileKind { Missing, Regular, Folder, Fifo, CharacterDevice, BlockDevice, Socket, Other };

FileKind fileKindOf(mode_t mode);
// The kind of what `path` names (symbolic links followed); Missing when it cannot be told.
FileKind fileKindAt(const QString& path);
// The kind of an open descriptor; Missing when it cannot be told.
FileKind fileKindOfHandle(int fd);

// "a FIFO (named pipe)", "a character device", ... for log lines.
QString fileKindName(FileKind kind);
// "It is <kind>, not a regular file." : why a path was refused.
QString notRegularFileText(FileKind kind);

} // namespace pq
