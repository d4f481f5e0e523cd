#pragma once

#include "linestore.h"
#include "resultwriter.h"
#include "runstate.h"
#include "sites/infoset.h"
#include "sourcereader.h"

#include <QString>

namespace pq {

class SyncBatch;

// What converting one site shows and writes on its way; the main window implements it.
class ConversionHost {
public:
    virtual ~ConversionHost() = default;
    virtual void clearViews() = 0;
    virtual void showSource(SharedLines lines) = 0;
    virtual void showResult(SharedLines lines) = 0;
    // Writes the block's lines to one result file, noting there which source bytes they
    // carry; true when they reached the disk. Failures other than an empty path are logged
    // by the host; it never throws.
    virtual bool FileSave(const QString& FName, const OutputBlock& block) = 0;
    // One line through the error log, no box.
    virtual void logFailure(const QString& message) = 0;
};

// Who asked for a conversion: the operator converts the whole source file; the automatic
// run converts only the lines added since the last conversion.
enum class Trigger { Manual, Automatic };

// Converts the site in `slot`: nothing when its source path is empty or names no file;
// a source that is refused (not a regular file, too large to hold) is logged through the
// host and skipped, without an error; otherwise loads the source, cuts every line, writes
// both result files and, when the site asks for it and every named result file holds all
// of its lines, deletes the source. `run` keeps what the automatic run remembers between
// its ticks (and the deleted sources still held open, for conversions by hand as well).
//
// By hand, a source that any process holds open for writing is refused (code 32). The
// automatic run converts each source file's bytes once, live: it remembers per file how far
// both result files hold it and converts the whole lines added since, also while a writer
// holds the file open; it deletes the source only when no process may be writing it (a
// read lease, or where none can be had a file that stayed the same for the quiet time) and
// every byte of it is converted. Each result file notes the last block it received, so a
// conversion repeated after a kill appends nothing twice and a result file that could not
// be written gets the lines later. Throws the conversion's errors (the views then show what
// was cut so far).
//
// With `cycle`, the result files are synced by that batch, with every site of the cycle, and
// what follows (the source recorded or deleted) waits for it: the caller syncs the batch and
// finishes each site. Without it, all of that is done before the call returns.
void convertSite(const InfoSet& slot, ConversionHost& host, RunState& run,
                 SourcePath path = SourcePath::Auto, Trigger trigger = Trigger::Manual,
                 SyncBatch* cycle = nullptr);

// Forgets source file `id` of `slot`, converted to its end or given up: its progress, and,
// when its identity may come back with another file (no birth time in it), the notes of the
// site's result files on it.
void forgetSource(const InfoSet& slot, ConversionHost& host, RunState& run, const QByteArray& id,
                  bool bornKnown);

} // namespace pq
