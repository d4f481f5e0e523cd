#pragma once

#include "linestore.h"

#include <QByteArray>

#include <memory>
#include <vector>

namespace pq {

// The lines of a range of a file, read from the file when asked for, so that a view of a
// source or a result of any size keeps a small index and a few decoded runs of lines, never
// the lines themselves. The index marks where every few lines start (or, where the lines
// were decoded from another encoding, where each piece starts); a line is read with the run
// of lines its mark begins, decoded as its conversion decoded it, and kept with a few runs
// read last. The file is read through a descriptor of its own, so a file deleted or renamed
// meanwhile is still the file shown.
class FileLines {
public:
    // Takes `fd` (closed by this); `head`: the file's first bytes, whose byte-order mark
    // tells how its text is encoded (none: code page 949).
    FileLines(int fd, QByteArray head);
    ~FileLines();
    FileLines(const FileLines&) = delete;
    FileLines& operator=(const FileLines&) = delete;

    // Adds the lines of `piece`, read from the bytes [begin, end) of the file (whole lines).
    // `byteSpans`: the piece's spans are offsets of those bytes from `begin`.
    void addPiece(qint64 begin, qint64 end, const LineStore& piece, bool byteSpans);

    qsizetype lineCount() const { return m_count; }
    // The file's size now; -1 when it cannot be told.
    qint64 fileSize() const;
    // The run of lines that holds line i, and the line's number in it; the run stays valid
    // at least until the next call.
    std::pair<std::shared_ptr<const LineStore>, qsizetype> lineAt(qsizetype i) const;

private:
    struct Mark {
        qint64 offset;  // where a run of lines starts in the file
        qsizetype line; // the number of its first line
    };

    int m_fd = -1;
    QByteArray m_head;
    std::vector<Mark> m_marks; // in order; the last one marks the end of the last run
    qsizetype m_count = 0;
    struct Run {
        size_t mark;
        std::shared_ptr<const LineStore> lines;
    };
    mutable std::vector<Run> m_runs; // read last, newest at the back
};

} // namespace pq
