#pragma once

#include "linestore.h"
#include "platform/textfile.h"
#include "sites/infoset.h"
#include "sourcereader.h"

#include <QString>

namespace pq {

// Lines on their way to one result file, and which source bytes they came from.
struct OutputBlock {
    SharedLines lines;
    BlockNote note;
};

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
// host and skipped, without an error; otherwise loads the source (refused while any process
// holds it for writing), cuts every line, writes both result files and, when the site asks
// for it and every named result file holds all of its lines, deletes the source.
//
// The automatic run converts each source file's bytes once: it remembers per file how far
// both result files hold it, and each result file notes the last block it received, so a
// conversion repeated after a kill appends nothing twice and a result file that could not
// be written gets the lines later. Throws the conversion's errors (the views then show what
// was cut so far).
void convertSite(const InfoSet& slot, ConversionHost& host, SourcePath path = SourcePath::Auto,
                 Trigger trigger = Trigger::Manual);

// Where no lease can be had, a source is converted only once its size and modification
// time stayed the same for this long (and between two conversions). Test seam.
void setQuietTimeForTesting(int milliseconds);

} // namespace pq
