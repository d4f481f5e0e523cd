#pragma once

#include "textfile.h"

#include <QByteArray>
#include <QString>

#include <map>

namespace pq {

// A file by its device and inode: what stays the same while the file is renamed or reached
// through a link.
struct FileKey {
    quint64 device = 0;
    quint64 inode = 0;
    auto operator<=>(const FileKey&) const = default;
};

// The two notes of one result file, as the journal holds them.
struct JournalNotes {
    qint64 pendingStart = -1; // the file's size before the append; -1: no block pending
    qint64 pendingLength = 0;
    BlockNote pendingBlock; // the source bytes the pending block carries
    BlockNote last;         // the last block the file received whole
    QByteArray path;        // the file's name when its block was noted
    quint64 touched = 0;    // order of the last change, to drop the oldest first
    bool pending() const { return pendingStart >= 0; }
};

// Where a result file's file system keeps no user attributes (FAT, older NFS, several FUSE
// file systems), the notes appendTextFile would keep on the file are kept here, in
// "ResultNotes.dat" in the data folder, per file by device and inode.
//
// The file is a journal, one record a line with a checksum in front: a record cut short by
// a kill or a crash is told by its checksum and ignored, and the next record starts after
// the last whole line. Once it has grown well past one line per noted file, it is rewritten
// in one step (a new file synced and renamed into place), keeping only the files that still
// have notes and still have their name. One process writes it: the copy that holds the data
// folder.
class ResultJournal {
public:
    // Reads the journal at `path` (by default the data folder's), when there is one.
    explicit ResultJournal(QString path = resultJournalPath());

    static QString resultJournalPath();
    // Whether there is a journal at all: most data folders never need one.
    static bool exists(const QString& path = resultJournalPath());

    // The notes of the file `key`; nullptr when it has none.
    const JournalNotes* notes(const FileKey& key) const;

    // A block of `length` bytes is about to be appended at byte `start` of the file `key`
    // (named `path`), carrying `block`. On disk before it returns. 0 or a code.
    int blockPending(const FileKey& key, const QByteArray& path, qint64 start, qint64 length,
                     const BlockNote& block);
    // The pending block is on disk whole: it becomes the file's last block. Not synced: a
    // record lost with a crash leaves the block pending, and a pending block that the file
    // holds whole counts as received all the same.
    int blockDone(const FileKey& key);
    // The pending block was cut off again (torn by a kill, or rolled back after a failed
    // write). Synced when `sync`: a rolled-back file may have got back bytes of its own
    // past the block's start, which a pending note left behind would take for a torn block.
    int blockDropped(const FileKey& key, bool sync);
    // The file's notes forget `source` (gone; its identity may come back with another file).
    int forget(const FileKey& key, const QByteArray& source);

private:
    int append(const QByteArray& body, bool sync);
    int rewrite();
    bool worthRewriting() const;

    QString m_path;
    std::map<FileKey, JournalNotes> m_notes;
    qint64 m_size = 0;     // bytes in the file
    qint64 m_wholeEnd = 0; // where its last whole line ends
    qint64 m_records = 0;
    quint64 m_clock = 0;
};

} // namespace pq
