/*
 * Turns a block of result lines into one append to a result file and turns a thrown Error into
 * false plus a log text. Both save functions hand saveBytes a callable that yields the bytes, and
 * it passes them through writeResultFile to appendTextFile. The answer about where the notes went
 * is then reported to the log, separately from the failure text.
 */
#include "resultwriter.h"

#include "columncut.h"
#include "log/errorlog.h"
#include "platform/errors.h"
#include "platform/resultjournal.h"
#include "platform/textfile.h"

#include <QSet>

namespace pq {

namespace {

// Says where the notes of a result file went when its file system refused them: once per
// file for the run, as that stays so for every block; a data folder that cannot take them
// either is a failure, said every time.
void reportNotes(const QString& path, const AppendNotes& notes) {
    if (!notes.refused)
        return;
    // Tested before the path is marked as told, so a failing data folder does not use up the
    // file's single message.
    if (notes.journalCode != 0) {
        logError(
            QStringLiteral("Cannot write file \"%1\". %2")
                .arg(ResultJournal::resultJournalPath(), IoError::messageFor(notes.journalCode)));
        return;
    }
    static QSet<QString> told;
    if (told.contains(path))
        return;
    told.insert(path);
    logError(QStringLiteral("Result file \"%1\" is on a file system that keeps no notes on its "
                            "files; its notes are kept in the data folder.")
                 .arg(path));
}

} // namespace

AppendNotes writeResultFile(const QString& path, QByteArrayView block, bool append,
                            const BlockNote& note, SyncBatch* later) {
    if (path.isEmpty())
        throw IoError(code::FileNotFound);
    return appendTextFile(path, block, append, /*flush*/ true, note, later);
}

namespace {

template <typename Bytes>
bool saveBytes(const QString& path, Bytes&& bytes, bool append, QString* failure,
               const BlockNote& note, SyncBatch* later = nullptr) {
    if (failure)
        failure->clear();
    // Leaves before bytes() is called, so a site without this result file costs no conversion of
    // its lines.
    if (path.isEmpty())
        return false;
    try {
        // A buffer returned by value lives until this whole expression ends, so the view into it
        // stays valid during the write.
        reportNotes(path, writeResultFile(path, bytes(), append, note, later));
        return true;
    } catch (const Error& e) {
        if (failure)
            *failure = QStringLiteral("Cannot write file \"%1\". %2").arg(path, e.message());
        return false;
    }
}

} // namespace

bool saveResultLines(const QString& path, const LineStore& result, bool append, QString* failure,
                     const BlockNote& note) {
    return saveBytes(
        path, [&] { return resultFileBytes(result); }, append, failure, note);
}

bool saveResultBlock(const QString& path, const OutputBlock& block, bool append, QString* failure) {
    if (block.bytes)
        return saveBytes(
            path, [&]() -> const QByteArray& { return *block.bytes; }, append, failure, block.note,
            block.batch);
    // A block without lines still goes through the write, so with append false the file is emptied
    // all the same.
    const LineStore none;
    const LineStore& lines = block.lines ? *block.lines : none;
    return saveBytes(
        path, [&] { return resultFileBytes(lines); }, append, failure, block.note, block.batch);
}

} // namespace pq
