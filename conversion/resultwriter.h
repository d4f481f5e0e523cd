#pragma once

#include "linestore.h"
#include "platform/textfile.h"

#include <QByteArrayView>
#include <QString>

#include <memory>

namespace pq {

// Appends a result block to the result file `path` (created when missing, emptied
// first when `append` is false), on disk when the call returns, and so is the name of a
// file it created. Throws IoError; a failed write leaves the file as it was. An empty path
// is code 2. With a `note`, the file remembers with the block which source bytes it carries
// (lastBlockNote); the answer tells where the notes went (appendTextFile).
// With `later`, a block with a note is synced by that batch, with the rest of its cycle.
AppendNotes writeResultFile(const QString& path, QByteArrayView block, bool append,
                            const BlockNote& note = {}, SyncBatch* later = nullptr);

// Writes the lines of `result` to the result file `path` as writeResultFile does and
// answers whether they reached the disk. Never throws. On failure `failure` (when
// given) receives the line to log, "Cannot write file "<path>". <reason>", except for
// an empty path, which only means that the site has no such result file: then it is
// set to an empty text and there is nothing to log.
//
// A result file whose file system refuses the notes is named in the log once per run
// ("...its notes are kept in the data folder."); when the data folder cannot take them
// either, that failure is logged every time, as the progress record's is.
bool saveResultLines(const QString& path, const LineStore& result, bool append,
                     QString* failure = nullptr, const BlockNote& note = {});

// Lines on their way to result files, and which source bytes they came from.
struct OutputBlock {
    SharedLines lines;
    BlockNote note;
    // The lines as a result file takes them (resultFileBytes), made once for every file the
    // block goes to; empty: made by the write.
    std::shared_ptr<const QByteArray> bytes;
    // Where the automatic run gathers its cycle's syncs; none: on disk before the write returns.
    SyncBatch* batch = nullptr;
    // A later piece of a source that comes in pieces: appended after the pieces before it,
    // whatever the first one did (a file emptied first is emptied once).
    bool follows = false;
};

// saveResultLines for a block: its bytes when made, its note.
bool saveResultBlock(const QString& path, const OutputBlock& block, bool append,
                     QString* failure = nullptr);

} // namespace pq
