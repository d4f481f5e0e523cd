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
// The lines of whole lines of a source's text, without its byte-order mark: `head`, the
// file's first bytes, tells how it is encoded.
LineStore linesOfSourceText(QByteArray text, QByteArrayView head,
                            SourcePath path = SourcePath::Auto);

// A source that is not read at all: not a regular file (a FIFO, a device, a socket), or one
// whose single line is more than this process can hold. Nothing of it was written, and it is
// left as it is.
class SourceRefused : public Error {
public:
    using Error::Error;
};

// A source that another process holds (code 32): its sharing lock, or, by hand, any
// process that has it open for writing.
class SourceBusy : public Error {
public:
    using Error::Error;
};

// How many bytes of a source a conversion reads at a time (whole lines, so a line longer
// than this makes its piece longer): a few megabytes, so that memory does not grow with
// the source. The environment variable PQ_SOURCE_PIECE_BYTES sets it (read at every piece),
// for tests that need many pieces from a small file.
qint64 sourcePieceBytes();

// An opened source file, read while others may read but not write it. Besides the flock
// rules, a read lease keeps out every process that writes, whatever it is: a file that
// some process holds open for writing is refused (code 32), and one that a writer opens
// meanwhile is not deleted. Where no lease can be had (a file of another user, a file
// system without leases), the file is read without one and the caller falls back to
// rules of its own. The file stays open until this object goes, so the conversion deletes
// exactly the file it read.
class SourceFile {
public:
    struct OpenOnly {
        // Opened even while a process holds the file open for writing (without a lease
        // then): the automatic run reads the whole lines such a writer has finished.
        bool whileWritten = false;
    };

    // Opens the file and reads it whole. Throws Error("Cannot open file \"%s\". %s") when
    // the file cannot be opened or a process holds it for writing, and
    // Error("Failed to Load Stream") when reading it fails; SourceRefused, before reading
    // anything, when it is not a regular file.
    explicit SourceFile(const QString& path, SourcePath decode = SourcePath::Auto);
    // Opens the file only (same errors); read() follows.
    SourceFile(const QString& path, OpenOnly);
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // The file itself, not its name: device, inode and birth time, as text.
    const QByteArray& identity() const { return m_identity; }
    // Whether the identity holds the file's birth time: then a new file that reuses the
    // inode of this one has another identity.
    bool bornKnown() const { return m_bornKnown; }
    // False when no lease could be had: writers that take no lock are not kept out.
    bool leased() const { return m_leased; }
    // Opened while a process held the file open for writing (OpenOnly::whileWritten).
    bool writerPresent() const { return m_writerPresent; }
    // Size and modification time (nanoseconds) when opened, or when last read.
    qint64 size() const { return m_size; }
    qint64 modified() const { return m_modified; }

    // Takes the file from byte `from` (the end of a line, or 0) to its end: the lines of
    // [start(), end()), end() being the end of the file or, with `wholeLinesOnly`, the end of
    // its last line break (a CR at the very end may still get its LF). Reads only the bytes
    // that tell where the range ends; piece() reads the lines. Throws
    // Error("Failed to Load Stream").
    void read(qint64 from, bool wholeLinesOnly, SourcePath decode = SourcePath::Auto);
    qint64 start() const { return m_start; }
    qint64 end() const { return m_end; }
    // Where the text of [start(), end()) begins: after the byte-order mark, or after the LF
    // of a CR LF whose CR the last conversion took.
    qint64 textStart() const { return m_textStart; }
    // The lines the constructor that reads the file whole read; empty otherwise.
    const SharedLines& lines() const { return m_lines; }
    // The whole lines of [pos, stop) from `pos` (textStart() or the end of a line), about
    // sourcePieceBytes() of them; `*pieceEnd` receives where they end: after a line break,
    // never inside a character or a CR LF, or at `stop` (at most end()). A writer that came
    // while the file was read may have left its last line half written: the range then ends
    // at the last line break. Throws Error("Failed to Load Stream").
    SharedLines piece(qint64 pos, qint64 stop, qint64* pieceEnd,
                      SourcePath decode = SourcePath::Auto, qint64* pieceBegin = nullptr);
    // Where piece(pos, stop) would end, found by reading only the last pages it would take:
    // text in bytes, `pos` just after an LF, the piece short of `stop` and of end(), its
    // last LF among those pages. -1 otherwise (then only the piece's read tells). Reads only.
    qint64 pieceEndAt(qint64 pos, qint64 stop) const;
    // The lines of [pos, end), `end` where pieceEndAt said the piece from `pos` ends: the
    // piece that piece() takes. Read only: several such reads may run beside each other, and
    // beside pieceEndAt, but none beside a piece(). `*pieceEnd` receives `end`. Same errors.
    SharedLines pieceTo(qint64 pos, qint64 end, qint64* pieceEnd,
                        SourcePath decode = SourcePath::Auto, qint64* pieceBegin = nullptr);
    // The whole lines from `pos` as piece() takes them, but about `most` bytes of them at
    // most, as the file holds them (not decoded, not split into lines), into `text`, whose
    // buffer is taken again when it has one; returns where they start (`pos`, or after the
    // LF of a CR LF split by the last conversion). For looking at every line cheaply before
    // the pieces are cut. Same errors.
    qint64 pieceText(qint64 pos, qint64 stop, qint64* pieceEnd, QByteArray& text, qint64 most);
    // For looks at the text beside each other, on several threads: they read only and
    // change nothing. Text in bytes only. Where the first line that begins at or after
    // `pos` begins (after the first line break from `pos` on, a CR LF whole), or `stop`.
    qint64 lineStartFrom(qint64 pos, qint64 stop) const;
    // The whole lines of [pos, stop), both line starts, from `pos`: about `most` bytes of
    // them (more for a longer line), as the file holds them, into `text` (its buffer taken
    // again); returns where they end. Throws Error("Failed to Load Stream").
    qint64 lookText(qint64 pos, qint64 stop, qint64 most, QByteArray& text) const;
    // Whether the file's text is in bytes (code page 949, UTF-8), not UTF-16 units.
    bool textInBytes() const;
    // Whether the spans of a piece's lines are offsets of the piece's bytes in the file: not
    // where they were decoded from the code page or UTF-8 into UTF-16.
    bool spansAreOffsets(const LineStore& piece) const;
    // The file's first bytes (its byte-order mark, if any), once read().
    const QByteArray& head() const { return m_head; }
    // A descriptor of its own on the file, for reading only (no lock, no lease), which
    // reaches the file after it was deleted; -1 when none can be had.
    int openForViewing() const;

    // Whether a writer asked to open the file since it was read (never known without a
    // lease).
    bool writerWaiting() const;
    // Deletes the file at the path only if it is still the file that was read, it has not
    // grown since and no writer asked for it; 0 when deleted, otherwise a code (the file
    // stays). After 0, orphaned() tells whether a writer that found the file before it was
    // deleted waits to write into it.
    int deleteIfUnchanged();
    bool deleted() const { return m_deleted; }
    bool orphaned() const { return m_orphaned; }
    // Frees the lines read (the file stays open).
    void dropLines() { m_lines.reset(); }
    // Lets a waiting writer go on while the file stays open here.
    void releaseLease();
    // Takes the lease again; false while a process still holds the file for writing.
    bool retakeLease();
    // The open file, for a second descriptor of the same file (rotation.h).
    int handle() const { return m_fd; }

private:
    void openFile(const QString& path, bool whileWritten);
    SharedLines readPiece(qint64 pos, qint64 stop, qint64 most, qint64* pieceEnd, SourcePath decode,
                          qint64* pieceBegin = nullptr);
    qint64 readText(qint64 pos, qint64 stop, qint64 most, qint64* pieceEnd, QByteArray& bytes);

    QString m_path;
    int m_fd = -1;
    bool m_leased = false;
    bool m_writerPresent = false;
    bool m_bornKnown = false;
    bool m_orphaned = false;
    bool m_deleted = false;
    QByteArray m_identity;
    // What was read, to recognise the same file, unchanged, at deletion time.
    quint64 m_device = 0;
    quint64 m_inode = 0;
    qint64 m_modified = 0; // nanoseconds
    qint64 m_size = 0;
    qint64 m_start = 0;
    qint64 m_textStart = 0;
    qint64 m_end = 0;
    bool m_wholeLinesOnly = false;
    QByteArray m_head; // the file's first bytes: its byte-order mark tells its encoding
    SharedLines m_lines;
};

} // namespace pq
