#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

// File services with the sharing rules of the classic desktop platform, emulated
// with non-blocking flock: an opener that writes and lets others only read takes
// an exclusive lock, one that only reads and lets others only read takes a shared
// lock, one that shares reading and writing takes none. A conflict is code 32.
// Every call answers 0 or a Windows-style error code (see errors.h).
namespace pq {

enum class Access { Read, Write, ReadWrite };
enum class Share { None, Read, ReadWrite };
enum class Disposition {
    OpenExisting, // fails with 2 when missing
    CreateAlways, // creates, or empties an existing file (after the sharing check)
    OpenAlways,   // opens, or creates when missing
};

// Blocks of DirectWriteFrom bytes and more are a result file's lines (what a piece of a
// source makes, at the least: the cut keeps a part of each line), written once and never
// read back here: NativeFile::write takes them past the page cache, in DirectWriteAlign
// units of the file. Their memory needs the same alignment: a block whose bytes sit at the
// same place of a DirectWriteAlign unit as the file's position is written from where it is,
// any other through a copy.
constexpr qint64 DirectWriteFrom = qint64(256) << 10;
constexpr qint64 DirectWriteAlign = 4096; // a multiple of every block size in use

// Memory for the large blocks of one run of writes (a source's pieces), each copied to
// where its write finds it aligned with the file, so that NativeFile::write takes it past
// the page cache from there, without a copy of its own while the disk waits. Each block has
// huge pages of its own where the system gives them: a direct write pins every page of its
// memory, and the disk's request carries a segment per page. A block's buffer serves a later
// block once the block is let go; the buffers go with the pool, which lives as long as any
// of its blocks. Any thread may place blocks.
class DirectBlocks : public std::enable_shared_from_this<DirectBlocks> {
public:
    static std::shared_ptr<DirectBlocks> make();
    ~DirectBlocks();
    DirectBlocks(const DirectBlocks&) = delete;
    DirectBlocks& operator=(const DirectBlocks&) = delete;

    // A copy of `bytes` for a write at byte `at` of a file; `bytes` itself where a copy
    // would not help (a block written through the page cache, one larger than a buffer) or
    // no memory is to be had.
    std::shared_ptr<const QByteArray> place(const std::shared_ptr<const QByteArray>& bytes,
                                            qint64 at);

private:
    DirectBlocks() = default;
    void giveBack(char* buffer);

    std::mutex m_mutex;
    std::vector<char*> m_free;
};

class NativeFile {
public:
    NativeFile() = default;
    ~NativeFile();
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    int open(const QString& path, Access access, Disposition disposition, Share share);
    bool isOpen() const { return m_fd >= 0; }
    int handle() const { return m_fd; }
    // The last open created the file: its name reaches the disk only with its folder.
    bool created() const { return m_created; }

    // Size in bytes, or -1 when it cannot be told.
    qint64 size() const;
    // Reads up to `len` bytes at the current position; `got` receives the count.
    int read(char* buffer, qint64 len, qint64* got);
    // Reads from the current position to the end of the file.
    int readAll(QByteArray& out);
    // Writes all `len` bytes; `written` receives what was stored. A write that
    // stores fewer bytes (full disk, size limit) answers 101.
    int write(const char* data, qint64 len, qint64* written = nullptr);
    int seek(qint64 pos);
    int seekToEnd(qint64* pos = nullptr);
    int truncate(qint64 len);
    int sync();
    void close();

private:
    int m_fd = -1;
    bool m_created = false;
};

// errno to a Windows-style code: ENOENT 2, ENOTDIR/ENAMETOOLONG 3, EMFILE/ENFILE 4,
// EACCES/EPERM/EROFS/EISDIR 5, EWOULDBLOCK 32, ENOSPC/EFBIG/EDQUOT 101.
int codeFromErrno(int err);
// The system's description of a code, as the classic platform words it.
QString systemMessage(int code);

// Is there a file (not a folder) at `path`? A file another program holds locked counts.
bool fileExists(const QString& path);

// Reads `len` bytes at offset `at` of the open file `fd` into `data`, going on after
// partial reads; answers the bytes read: fewer at the file's end or on an error.
qint64 readFileAt(int fd, qint64 at, char* data, qint64 len);
// Deletes a file; 0 or a code.
int deleteFile(const QString& path);
// Replaces `to` by `from` in one step; 0 or a code.
int renameFile(const QString& from, const QString& to);
// Flushes a folder's entries to disk (after a rename); 0 or a code.
int syncFolder(const QString& folder);
// Replaces the file at `path` by `bytes` in one step: written to "<path>.tmp", synced,
// renamed into place, its folder synced. A kill leaves the old file or the new one; on
// failure before the rename the old one stays, and `replaced` (when given) tells whether the
// rename was done. 0 or a code.
int replaceFileContents(const QString& path, QByteArrayView bytes, bool* replaced = nullptr);

} // namespace pq
