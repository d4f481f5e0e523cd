#pragma once

#include "linestore.h"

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

// An opened source file: read whole while others may read but not write it. The file
// stays open (and so protected from writers that respect sharing) until this object
// goes, so the conversion can delete exactly the file it read.
class SourceFile {
public:
    // Throws Error("Cannot open file \"%s\". %s") when the file cannot be opened and
    // Error("Failed to Load Stream") when reading it fails.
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
