#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace pq {

class SyncBatch;

// Which bytes of which source file a result file received: the source's identity text and
// the byte range [start, end) of that source its lines came from.
struct BlockNote {
    QByteArray source; // empty: no note
    qint64 start = 0;
    qint64 end = 0;
    // Which of a site's result files the block goes to (0, 1). The second file's note on the
    // file is written with a leading zero before its first number, read the same by every
    // version: with the same notes, two files share one attribute block on ext4, and each
    // note changed then costs a copy of that block and the freeing (and discarding) of one.
    int copy = 0;
    bool isEmpty() const { return source.isEmpty(); }
};

// Appends `bytes` to the text output file at `path`, the way result files and the
// log grow. The file is opened (or created when missing) in one step for reading and
// writing while others may only read it; when `append` is false it is emptied first,
// otherwise it is cut at the first byte 26 (old end-of-file mark) that follows the last
// line break among its last 128 bytes, and written after its last byte. When `flush` is
// set, the data reaches the disk before the call returns.
//
// Only a regular file is written: a FIFO, a device or a socket is refused with an Error
// ("It is a FIFO (named pipe), not a regular file."), and opening it never waits.
//
// In append mode a write that fails part way leaves the file as it was before the call,
// so a result file never keeps half a block. With a `note`, the file remembers, with the
// block, that it received it (see lastBlockNote). Throws IoError on any failure. With
// `flush`, a file the call created also has its name on disk when the call returns.
//
// The notes are kept on the file (user extended attributes). Where its file system refuses
// them, a block with a `note` has them kept in the data folder instead (ResultJournal), on
// disk before the block is written; the answer tells so.
struct AppendNotes {
    bool refused = false; // the file's file system took no notes; the data folder has them
    int journalCode = 0;  // when refused: 0, or why the data folder could not take them either
};
//
// With `later`, a result block (one with a `note`, kept on the file) is synced by that batch
// instead, with the rest of its cycle; the call returns once it is written.
AppendNotes appendTextFile(const QString& path, QByteArrayView bytes, bool append, bool flush,
                           const BlockNote& note = {}, SyncBatch* later = nullptr);

// The block the file at `path` received last, as its note tells (on the file, or in the data
// folder where the file takes none); empty when it has none. A block whose write was cut
// short by a kill is not counted.
BlockNote lastBlockNote(const QString& path);
// Drops the file's note when it names `source` (a source that is gone: its identity may
// come back with another file).
void forgetBlockNote(const QString& path, const QByteArray& source);

} // namespace pq
