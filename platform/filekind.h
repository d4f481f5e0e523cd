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

// open(2) that never waits: a FIFO without a writer, a terminal waiting for its carrier,
// a file under a lease are opened with O_NONBLOCK (or refused at once). A regular file
// gets its normal blocking mode back, so reads and writes behave as usual; anything else
// keeps O_NONBLOCK, so no read or write on it can wait either. Returns the descriptor, or
// -1 with errno set.
int openWithoutBlocking(const QByteArray& nativePath, int flags, mode_t mode);

} // namespace pq
