#pragma once

#include "linestore.h"
#include "sites/infoset.h"
#include "sourcereader.h"

#include <QString>

namespace pq {

// What converting one site shows and writes on its way; the main window implements it.
class ConversionHost {
public:
    virtual ~ConversionHost() = default;
    virtual void clearViews() = 0;
    virtual void showSource(SharedLines lines) = 0;
    virtual void showResult(SharedLines lines) = 0;
    // Writes the result view's lines to one result file; true when they reached the disk.
    // Failures other than an empty path are logged by the host; it never throws.
    virtual bool FileSave(const QString& FName) = 0;
    // One line through the error log, no box.
    virtual void logFailure(const QString& message) = 0;
};

// Converts the site in `slot`: nothing when its source path is empty or names no file;
// a source that is refused (not a regular file, too large to hold) is logged through the
// host and skipped, without an error; otherwise loads the source, cuts every line, writes both
// result files and, when the site asks for it and at least one result file received the lines,
// deletes the source. Throws the conversion's errors (the views then show what was cut so far).
void convertSite(const InfoSet& slot, ConversionHost& host, SourcePath path = SourcePath::Auto);

} // namespace pq
