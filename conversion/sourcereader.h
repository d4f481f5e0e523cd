#pragma once

#include "linestore.h"
#include "platform/errors.h"

#include <QString>

namespace pq {

// How source bytes may be cut: straight on the bytes when that gives exactly what
// decoding would (clean code page 949 or UTF-8), or always through UTF-16.
enum class SourcePath { Auto, DecodeOnly };

// Turns a whole source file's bytes into lines. A byte-order mark chooses UTF-16 LE
// (FF FE), UTF-16 BE (FE FF) or UTF-8 (EF BB BF) and is not part of the text; no mark
// means code page 949. CR LF, a lone CR and a lone LF each end a line; a final empty
// line is not counted. Lines are whole, however long.
LineStore linesFromSourceBytes(QByteArray bytes, SourcePath path = SourcePath::Auto);

// A source that is not read at all: not a regular file (a FIFO, a device, a socket), or
// larger than this process can hold. Nothing of it was read, and it is left as it is.
class SourceRefused : public Error {
public:
    using Error::Error;
};

// Memory a conversion takes, at most, per byte of its source: the file's bytes, their
// decoding, the line tables, the cut result and its file block; the views share these.
// Measured peaks: 1.3 for sensor lines in clean code page 949, 2.8 for short lines kept
// whole, 3.0 and 5.7 for the same with one byte the code page cannot take (decoded to
// UTF-16 throughout). The largest, rounded up.
inline constexpr qint64 BytesPerSourceByte = 6;

// The largest source this process can read now: its memory budget (see memorybudget.h)
// over BytesPerSourceByte. -1 when there is no telling.
qint64 largestReadableSource();

// An opened source file: read whole while others may read but not write it. The file
// stays open (and so protected from writers that respect sharing) until this object
// goes, so the conversion can delete exactly the file it read.
class SourceFile {
public:
    // Throws Error("Cannot open file \"%s\". %s") when the file cannot be opened and
    // Error("Failed to Load Stream") when reading it fails; SourceRefused, before reading
    // anything, when it is not a regular file or larger than largestReadableSource().
    explicit SourceFile(const QString& path, SourcePath decode = SourcePath::Auto);
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    const SharedLines& lines() const { return m_lines; }

    // Deletes the file at the path only if it is still the file that was read and it
    // has not grown since; 0 when deleted, otherwise a code (the file stays).
    int deleteIfUnchanged();

private:
    QString m_path;
    int m_fd = -1;
    // What was read, to recognise the same file, unchanged, at deletion time.
    quint64 m_device = 0;
    quint64 m_inode = 0;
    qint64 m_modified = 0; // nanoseconds
    qint64 m_size = 0;
    SharedLines m_lines;
};

} // namespace pq
