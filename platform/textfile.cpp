#include "textfile.h"

#include "errors.h"
#include "fileio.h"
#include "filekind.h"
#include "paths.h"

#include <QByteArray>
#include <QFile>

#include <cstdio>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace pq {

namespace {

constexpr char EndOfFileMark = 26;
constexpr qint64 MarkWindow = 128;

void check(int rc) {
    if (rc != 0)
        throw IoError(rc);
}

// A block being written is noted on the file itself: where it starts, how long it is and,
// for a result block, which source bytes it carries. The note goes once the block is on
// disk or rolled back. A process killed inside the write leaves the note, and the next
// append cuts the torn tail first, so the file keeps only whole blocks; a block that was
// whole when the process died counts as received. File systems without user attributes go
// without the notes.
constexpr char PendingNote[] = "user.pq.pending";
// The last block the file received whole: "<source> <start> <end>".
constexpr char LastNote[] = "user.pq.last";

struct Pending {
    qint64 start = -1;
    qint64 length = 0;
    BlockNote block;
};

QByteArray blockText(const BlockNote& note) {
    return note.source + ' ' + QByteArray::number(note.start) + ' ' + QByteArray::number(note.end);
}

BlockNote parseBlock(QByteArrayView text) {
    const QList<QByteArray> parts = text.toByteArray().split(' ');
    BlockNote note;
    bool ok1 = false;
    bool ok2 = false;
    if (parts.size() == 3 && !parts[0].isEmpty()) {
        note.start = parts[1].toLongLong(&ok1);
        note.end = parts[2].toLongLong(&ok2);
    }
    if (ok1 && ok2 && note.start >= 0 && note.end >= note.start)
        note.source = parts[0];
    else
        note = {};
    return note;
}

QByteArray readNote(int fd, const char* name) {
    char buffer[256];
    const ssize_t n = ::fgetxattr(fd, name, buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

QByteArray readNote(const QByteArray& path, const char* name) {
    char buffer[256];
    const ssize_t n = ::getxattr(path.constData(), name, buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

Pending parsePending(const QByteArray& text) {
    Pending p;
    const qsizetype first = text.indexOf(' ');
    if (first < 0)
        return p;
    const qsizetype second = text.indexOf(' ', first + 1);
    bool ok1 = false;
    bool ok2 = false;
    p.start = text.left(first).toLongLong(&ok1);
    p.length = text.mid(first + 1, second < 0 ? -1 : second - first - 1).toLongLong(&ok2);
    if (!ok1 || !ok2 || p.start < 0 || p.length < 0)
        return Pending{};
    if (second >= 0)
        p.block = parseBlock(QByteArrayView(text).sliced(second + 1));
    return p;
}

void notePending(const NativeFile& file, qint64 start, qint64 length, const BlockNote& block) {
    QByteArray note = QByteArray::number(start) + ' ' + QByteArray::number(length);
    if (!block.isEmpty())
        note += ' ' + blockText(block);
    ::fsetxattr(file.handle(), PendingNote, note.constData(), size_t(note.size()), 0);
}

void clearPending(const NativeFile& file) {
    ::fremovexattr(file.handle(), PendingNote);
}

void noteLast(const NativeFile& file, const BlockNote& block) {
    const QByteArray note = blockText(block);
    ::fsetxattr(file.handle(), LastNote, note.constData(), size_t(note.size()), 0);
}

// Settles what a killed writer left: a torn block is cut, but only when the file still ends
// inside that block, so a file changed by anyone since keeps its bytes; a block that got
// written whole counts as received.
void settlePending(NativeFile& file) {
    const QByteArray text = readNote(file.handle(), PendingNote);
    if (text.isEmpty())
        return;
    const Pending p = parsePending(text);
    const qint64 size = file.size();
    if (p.start >= 0 && size > p.start && size < p.start + p.length)
        check(file.truncate(p.start));
    else if (p.start >= 0 && size >= p.start + p.length && !p.block.isEmpty())
        noteLast(file, p.block);
    clearPending(file);
}

// Where the end-of-file cut falls in `tail` (the file's last bytes), or -1: the first byte
// 26 after the last line break among them. A byte 26 that an earlier line carried stays;
// the mark of an old text file stands after its last line.
qsizetype endOfFileMark(const QByteArray& tail) {
    const qsizetype lastBreak = std::max(tail.lastIndexOf('\n'), tail.lastIndexOf('\r'));
    return tail.indexOf(EndOfFileMark, lastBreak + 1);
}

} // namespace

void appendTextFile(const QString& path, QByteArrayView bytes, bool append, bool flush,
                    const BlockNote& note) {
    NativeFile file;
    // Opened or created in one step: a file renamed away between a look and an open would
    // otherwise fail this append although a new file could take the block.
    const int opened =
        file.open(path, Access::ReadWrite,
                  append ? Disposition::OpenAlways : Disposition::CreateAlways, Share::Read);
    // A FIFO or a device is opened without waiting (fileio), and refused here: it would
    // take the lines nowhere, or block the next write. A socket cannot even be opened.
    if (const FileKind kind = opened == 0 ? fileKindOfHandle(file.handle()) : fileKindAt(path);
        kind != FileKind::Regular && kind != FileKind::Missing && kind != FileKind::Folder)
        throw Error(notRegularFileText(kind));
    check(opened);

    settlePending(file);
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
        if (const qsizetype mark = endOfFileMark(tail); mark >= 0) {
            end = from + mark;
            tail.remove(0, mark);
            check(file.truncate(end));
        } else {
            tail.clear();
        }
        check(file.seek(end));
    }

    if (!bytes.isEmpty())
        notePending(file, end, bytes.size(), note);
    qint64 written = 0;
    int rc = file.write(bytes.data(), bytes.size(), &written);
    if (rc == 0 && flush)
        rc = file.sync();
    if (rc == 0 && !bytes.isEmpty()) {
        if (!note.isEmpty())
            noteLast(file, note);
        clearPending(file);
    }
    if (rc != 0) {
        // Never leave part of a block behind: back to the bytes the file had. When the file
        // cannot be cut back, the pending note stays, so the next append cuts the torn part.
        bool restored = file.truncate(end) == 0;
        if (restored && !tail.isEmpty())
            restored = file.seek(end) == 0 && file.write(tail.constData(), tail.size()) == 0;
        if (restored && (originalEnd == end || !tail.isEmpty()))
            file.sync();
        if (restored)
            clearPending(file);
        throw IoError(rc);
    }
}

BlockNote lastBlockNote(const QString& path) {
    if (path.isEmpty() || path.size() > MaxPathLength)
        return {};
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return {};
    const Pending p = parsePending(readNote(native, PendingNote));
    if (p.start >= 0 && !p.block.isEmpty() && qint64(st.st_size) >= p.start + p.length)
        return p.block; // written whole by a process that died before it noted so
    return parseBlock(readNote(native, LastNote));
}

void forgetBlockNote(const QString& path, const QByteArray& source) {
    if (path.isEmpty() || path.size() > MaxPathLength)
        return;
    const QByteArray native = QFile::encodeName(path);
    if (parseBlock(readNote(native, LastNote)).source == source)
        ::removexattr(native.constData(), LastNote);
}

} // namespace pq
