#include "textfile.h"

#include "errors.h"
#include "fileio.h"
#include "filekind.h"

#include <QByteArray>

#include <cstdio>
#include <sys/xattr.h>

namespace pq {

namespace {

constexpr char EndOfFileMark = 26;
constexpr qint64 MarkWindow = 128;

void check(int rc) {
    if (rc != 0)
        throw IoError(rc);
}

// A block being written is noted on the file itself: where it starts and how long it is.
// The note goes once the block is on disk or rolled back. A process killed inside the
// write leaves the note, and the next append cuts the torn tail first, so the file keeps
// only whole blocks. File systems without user attributes go without the note.
constexpr char PendingNote[] = "user.pq.pending";

void notePending(const NativeFile& file, qint64 start, qint64 length) {
    char note[48];
    const int n = std::snprintf(note, sizeof note, "%lld %lld", static_cast<long long>(start),
                                static_cast<long long>(length));
    ::fsetxattr(file.handle(), PendingNote, note, size_t(n), 0);
}

void clearPending(const NativeFile& file) {
    ::fremovexattr(file.handle(), PendingNote);
}

// Cuts what a killed writer left of its block: only when the file still ends inside that
// block, so a file changed by anyone since keeps its bytes.
void cutTornBlock(NativeFile& file) {
    char note[48] = {};
    if (::fgetxattr(file.handle(), PendingNote, note, sizeof note - 1) <= 0)
        return;
    long long start = -1;
    long long length = 0;
    const qint64 size = file.size();
    if (std::sscanf(note, "%lld %lld", &start, &length) == 2 && start >= 0 && size > start &&
        size < start + length)
        check(file.truncate(start));
    clearPending(file);
}

} // namespace

void appendTextFile(const QString& path, QByteArrayView bytes, bool append, bool flush) {
    NativeFile file;
    const bool existed = fileExists(path);
    const int opened = file.open(
        path, Access::ReadWrite,
        existed && append ? Disposition::OpenExisting : Disposition::CreateAlways, Share::Read);
    // A FIFO or a device is opened without waiting (fileio), and refused here: it would
    // take the lines nowhere, or block the next write. A socket cannot even be opened.
    if (const FileKind kind = opened == 0 ? fileKindOfHandle(file.handle()) : fileKindAt(path);
        kind != FileKind::Regular && kind != FileKind::Missing && kind != FileKind::Folder)
        throw Error(notRegularFileText(kind));
    check(opened);

    cutTornBlock(file);
    qint64 end = 0;
    check(file.seekToEnd(&end));
    const qint64 originalEnd = end;
    QByteArray tail; // what the end-of-file cut removed, to put back if the write fails
    if (end > 0) {
        const qint64 from = end > MarkWindow ? end - MarkWindow : 0;
        tail.resize(end - from);
        qint64 got = 0;
        check(file.seek(from));
        check(file.read(tail.data(), tail.size(), &got));
        tail.resize(got);
        if (const qsizetype mark = tail.indexOf(EndOfFileMark); mark >= 0) {
            end = from + mark;
            tail.remove(0, mark);
            check(file.truncate(end));
        } else {
            tail.clear();
        }
        check(file.seek(end));
    }

    if (!bytes.isEmpty())
        notePending(file, end, bytes.size());
    qint64 written = 0;
    int rc = file.write(bytes.data(), bytes.size(), &written);
    if (rc == 0 && flush)
        rc = file.sync();
    if (rc == 0 && !bytes.isEmpty())
        clearPending(file);
    if (rc != 0) {
        // Never leave part of a block behind: back to the bytes the file had.
        if (file.truncate(end) == 0 && !tail.isEmpty() && file.seek(end) == 0)
            file.write(tail.constData(), tail.size());
        if (originalEnd == end || !tail.isEmpty())
            file.sync();
        clearPending(file);
        throw IoError(rc);
    }
}

} // namespace pq
