#include "textfile.h"

#include "errors.h"
#include "fileio.h"
#include "filekind.h"
#include "paths.h"
#include "resultjournal.h"
#include "syncbatch.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace pq {

namespace {

constexpr char EndOfFileMark = 26;
constexpr qint64 MarkWindow = 128;

void check(int rc) {
    if (rc != 0)
        throw IoError(rc);
}

// A block being written is noted on the file itself: where it starts, how long it is and,
// for a result block, which source bytes it carries. A process killed inside the write
// leaves the note, and the next append cuts the torn tail first, so the file keeps only
// whole blocks. A result block's note stays once the block is on disk: whole, it tells
// which source bytes the file received last, until the next block's note replaces it; a
// torn one tells that the file holds its source up to the block's start. So a block costs
// one attribute change, and where the inode has room for the one note, ext4 writes no
// attribute block with every sync. Any other block's note goes once the block is on disk.
// Where the file system refuses user attributes, a result block's notes go to the data
// folder's journal instead (ResultJournal): it costs a sync of the journal per block, so it
// is only the fallback.
constexpr char PendingNote[] = "user.pq.pending";
// What the file received last where no result block's note tells: "<source> <start> <end>".
// Written after a torn block was cut (up to its start), and by older versions after every
// block; dropped once a whole block's note stands.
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

FileKey keyOf(const struct stat& st) {
    return FileKey{quint64(st.st_dev), quint64(st.st_ino)};
}

FileKey keyOf(const NativeFile& file) {
    struct stat st {};
    ::fstat(file.handle(), &st);
    return keyOf(st);
}

// Notes the block about to be written at `start`: on the file, or, for a result block
// where the file refuses, in the journal (read into `journal` when not yet).
AppendNotes notePending(const NativeFile& file, const QByteArray& native, qint64 start,
                        qint64 length, const BlockNote& block,
                        std::optional<ResultJournal>& journal) {
    QByteArray note =
        (block.copy == 1 ? "0" : "") + QByteArray::number(start) + ' ' + QByteArray::number(length);
    if (!block.isEmpty())
        note += ' ' + blockText(block);
    if (::fsetxattr(file.handle(), PendingNote, note.constData(), size_t(note.size()), 0) == 0 ||
        block.isEmpty())
        return {};
    AppendNotes notes;
    notes.refused = true;
    // Notes from a time the file took them would outrank the journal's.
    ::fremovexattr(file.handle(), LastNote);
    ::fremovexattr(file.handle(), PendingNote);
    if (!journal)
        journal.emplace();
    notes.journalCode = journal->blockPending(keyOf(file), native, start, length, block);
    return notes;
}

void clearPending(const NativeFile& file) {
    ::fremovexattr(file.handle(), PendingNote);
}

// Puts back the note a block's own replaced, once the block was taken back: the note of the
// block before it (a piece of the same source, maybe) tells again what the file holds.
void restorePending(int fd, const QByteArray& previous) {
    if (previous.isEmpty())
        ::fremovexattr(fd, PendingNote);
    else
        ::fsetxattr(fd, PendingNote, previous.constData(), size_t(previous.size()), 0);
}

void noteLast(const NativeFile& file, const BlockNote& block) {
    const QByteArray note = blockText(block);
    ::fsetxattr(file.handle(), LastNote, note.constData(), size_t(note.size()), 0);
}

// Settles, from the journal, what a killed writer left on a file that takes no notes; as
// settlePending, and a torn block is cut only while the file has the name it had then.
void settleJournal(NativeFile& file, const QByteArray& native,
                   std::optional<ResultJournal>& journal) {
    if (!ResultJournal::exists())
        return;
    journal.emplace();
    const FileKey key = keyOf(file);
    const JournalNotes* n = journal->notes(key);
    if (n == nullptr || !n->pending())
        return;
    const qint64 size = file.size();
    if (size >= n->pendingStart + n->pendingLength) {
        journal->blockDone(key);
        return;
    }
    if (size > n->pendingStart && n->path == native)
        check(file.truncate(n->pendingStart));
    journal->blockDropped(key, false);
}

// Settles what a killed writer left: a torn block is cut, but only when the file still ends
// inside that block, so a file changed by anyone since keeps its bytes; a block that got
// written whole counts as received.
void settlePending(NativeFile& file, const QByteArray& native,
                   std::optional<ResultJournal>& journal) {
    const QByteArray text = readNote(file.handle(), PendingNote);
    if (text.isEmpty()) {
        settleJournal(file, native, journal);
        return;
    }
    const Pending p = parsePending(text);
    const qint64 size = file.size();
    if (p.start >= 0 && size >= p.start && size < p.start + p.length) {
        // Torn, or not begun: the file holds the block's source up to the block's start.
        if (size > p.start)
            check(file.truncate(p.start));
        if (!p.block.isEmpty())
            noteLast(file, {p.block.source, p.block.start, p.block.start});
    } else if (p.start >= 0 && size >= p.start + p.length && !p.block.isEmpty()) {
        // Whole: the note stands for what the file received until the next block's note
        // replaces it. A last note beside it says no more (and would need a block of its own).
        ::fremovexattr(file.handle(), LastNote);
        return;
    }
    clearPending(file);
}

// Where the end-of-file cut falls in `tail` (the file's last bytes), or -1: the first byte
// 26 after the last line break among them. A byte 26 that an earlier line carried stays;
// the mark of an old text file stands after its last line.
qsizetype endOfFileMark(const QByteArray& tail) {
    const qsizetype lastBreak = std::max(tail.lastIndexOf('\n'), tail.lastIndexOf('\r'));
    return tail.indexOf(EndOfFileMark, lastBreak + 1);
}

// Takes an append back: the file cut to `end`, where the write began, and the bytes the
// end-of-file cut removed (`tail`) put back; synced when that restored the file's old bytes.
// Whether the file holds what it held before.
bool cutBack(int fd, qint64 end, const QByteArray& tail, qint64 originalEnd) {
    bool restored = ::ftruncate(fd, end) == 0;
    if (restored && !tail.isEmpty())
        restored = ::pwrite(fd, tail.constData(), size_t(tail.size()), end) == tail.size();
    if (restored && (originalEnd == end || !tail.isEmpty()))
        ::fsync(fd);
    return restored;
}

} // namespace

AppendNotes appendTextFile(const QString& path, QByteArrayView bytes, bool append, bool flush,
                           const BlockNote& note, SyncBatch* later) {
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

    const QByteArray native = QFile::encodeName(path);
    std::optional<ResultJournal> journal;
    settlePending(file, native, journal);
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

    AppendNotes notes;
    // What the file's note said before this block: whole, it stays true should the block be
    // taken back.
    const QByteArray previous =
        bytes.isEmpty() ? QByteArray() : readNote(file.handle(), PendingNote);
    if (!bytes.isEmpty())
        notes = notePending(file, native, end, bytes.size(), note, journal);
    const bool inJournal = notes.refused && notes.journalCode == 0;
    qint64 written = 0;
    int rc = file.write(bytes.data(), bytes.size(), &written);
    // A result block noted on the file may wait for the batch's sync: its note stays as it
    // is, and a failed sync takes the block back as a failed write here would.
    if (rc == 0 && flush && later != nullptr && !note.isEmpty() && !notes.refused &&
        later->defer(file.handle(), path, bytes.size(),
                     file.created() ? QFileInfo(path).absolutePath() : QString(),
                     [end, tail, originalEnd, previous](int fd) {
                         if (cutBack(fd, end, tail, originalEnd))
                             restorePending(fd, previous);
                     }))
        return notes;
    if (rc == 0 && flush)
        rc = file.sync();
    // A new file's name is on disk before the caller may delete what the file took in.
    if (rc == 0 && flush && file.created())
        rc = syncFolder(QFileInfo(path).absolutePath());
    if (rc == 0 && !bytes.isEmpty()) {
        if (inJournal) {
            journal->blockDone(keyOf(file));
        } else if (!notes.refused && note.isEmpty()) {
            clearPending(file);
        }
        // A result block's note stays as it is: whole, it tells what the file received.
    }
    if (rc != 0) {
        // Never leave part of a block behind: back to the bytes the file had. When the file
        // cannot be cut back, the pending note stays, so the next append cuts the torn part.
        const bool restored = cutBack(file.handle(), end, tail, originalEnd);
        if (restored && inJournal)
            journal->blockDropped(keyOf(file), true);
        else if (restored && !notes.refused)
            restorePending(file.handle(), previous);
        throw IoError(rc);
    }
    return notes;
}

BlockNote lastBlockNote(const QString& path) {
    if (path.isEmpty() || path.size() > MaxPathLength)
        return {};
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return {};
    const QByteArray pendingText = readNote(native, PendingNote);
    const Pending p = parsePending(pendingText);
    if (p.start >= 0 && !p.block.isEmpty() && qint64(st.st_size) >= p.start + p.length)
        return p.block; // received whole
    if (p.start >= 0 && !p.block.isEmpty() && qint64(st.st_size) >= p.start)
        return {p.block.source, p.block.start, p.block.start}; // torn: held up to its start
    const BlockNote last = parseBlock(readNote(native, LastNote));
    if (!last.isEmpty() || !pendingText.isEmpty() || !ResultJournal::exists())
        return last;
    const ResultJournal journal;
    const JournalNotes* n = journal.notes(keyOf(st));
    if (n == nullptr)
        return {};
    if (n->pending() && !n->pendingBlock.isEmpty() &&
        qint64(st.st_size) >= n->pendingStart + n->pendingLength)
        return n->pendingBlock;
    return n->last;
}

void forgetBlockNote(const QString& path, const QByteArray& source) {
    if (path.isEmpty() || path.size() > MaxPathLength)
        return;
    const QByteArray native = QFile::encodeName(path);
    if (parseBlock(readNote(native, LastNote)).source == source)
        ::removexattr(native.constData(), LastNote);
    struct stat st {};
    const bool found = ::stat(native.constData(), &st) == 0;
    // A whole block noted as pending names its source too; a torn one stays, to be cut.
    const Pending p = parsePending(readNote(native, PendingNote));
    if (found && p.block.source == source && qint64(st.st_size) >= p.start + p.length)
        ::removexattr(native.constData(), PendingNote);
    if (found && ResultJournal::exists())
        ResultJournal().forget(keyOf(st), source);
}

} // namespace pq
