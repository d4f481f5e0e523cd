#pragma once

// Real faults that another process, or a process of its own, carries: a file this
// process cannot write, a lock or an open file held by another program, a logger that
// appends, a child under a file size limit or on a tiny file system, a child that must
// end in time. Linux.

#include <QByteArray>
#include <QString>

#include <functional>
#include <sys/file.h> // LOCK_SH, LOCK_EX, LOCK_NB for LockHolder
#include <sys/types.h>

namespace pq::test {

bool runningAsRoot();

// Writes or reads all `n` bytes through descriptor `fd` (a pipe, a file), going on after a
// short transfer or a signal; false when it fails or, reading, the other end is closed.
bool writeFully(int fd, const char* data, size_t n);
bool readFully(int fd, char* to, size_t n);

// Makes a file refuse writing for this process. Permission bits do not stop root, so as
// root the file is made immutable instead (the flag needs CAP_LINUX_IMMUTABLE and a file
// system that knows it). ok() tells whether the fault is in place; the file is made
// writable again on destruction, so the temporary folder can be removed.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const QString& path) : ReadOnlyFile(path, 0444, 0644) {}
    ~ReadOnlyFile() { restore(); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Writable again before the object goes.
    void restore();

    bool ok() const { return m_ok; }
    static const char* skipReason() {
        return "running as root, and the immutable flag cannot be set here";
    }

protected:
    ReadOnlyFile(const QString& path, mode_t readOnlyMode, mode_t writableMode);

private:
    bool setImmutable(bool on);

    QByteArray m_path;
    mode_t m_writableMode = 0644;
    bool m_ok = false;
    bool m_immutable = false;
};

// A folder in which this process may create, rename and remove nothing: read and search
// only, or immutable as root (files already in it may still be written in place).
class ReadOnlyFolder : public ReadOnlyFile {
public:
    explicit ReadOnlyFolder(const QString& path) : ReadOnlyFile(path, 0555, 0755) {}
};

// Another process that opens `path` and holds flock(`operation`) on it until this object
// goes; with `operation` 0 it takes no lock and only holds the file open. Reading opens
// an existing file read-only; Writing opens it for reading and writing, creating it, as
// a program writing the file does (which also keeps read leases off it).
class LockHolder {
public:
    enum Open { Reading, Writing };

    LockHolder(const QString& path, int operation, Open open = Reading);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // The file is open and locked as asked.
    bool ok() const { return m_ok; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_ok = false;
};

// A child process that appends `bytes` to `path` the way a logger that takes no lock does
// (open, write, close). When the file is held by another process's read lease, its first,
// non-blocking open starts the lease break and is refused; the child tells so and then
// waits in a blocking open until the lease is given up, and writes. The parent learns
// which of the two happened before the constructor returns; the destructor waits for the
// child, so the lease must be given up first.
class AppendingWriter {
public:
    AppendingWriter(const QString& path, const QByteArray& bytes);
    ~AppendingWriter() { finish(); }
    AppendingWriter(const AppendingWriter&) = delete;
    AppendingWriter& operator=(const AppendingWriter&) = delete;

    // Its first open met a lease: it waits for the file.
    bool waiting() const { return m_how == 'b'; }
    // Waits for the child; true when it wrote all its bytes.
    bool finish();

private:
    pid_t m_pid = -1;
    char m_how = 'e';
    bool m_ok = false;
};

// A logger in another process that opens `path` once for appending (creating it), takes
// no lock and keeps it open, writing what it is told when it is told: the most common
// logger, which holds its file all day. Each write() returns once the child has written.
class HeldWriter {
public:
    explicit HeldWriter(const QString& path);
    ~HeldWriter() { close(); }
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;

    bool ok() const { return m_ok; }
    // Appends `bytes` in one write; true when the child wrote them all.
    bool write(const QByteArray& bytes);
    // The child closes the file and ends.
    void close();

private:
    pid_t m_pid = -1;
    int m_command = -1;
    int m_reply = -1;
    bool m_ok = false;
};

// Runs `body` in a forked child and answers the child's exit code (body's result,
// 0..255), 254 when body threw, or -1 when the child did not end normally. With
// `fileSizeLimit` not negative, the child's files may not grow beyond it (253: the limit
// could not be set); the code under test must itself turn the limit's signal into a
// failed write, as the program does.
int runInChild(const std::function<int()>& body, qint64 fileSizeLimit = -1);

// As runInChild, and -2 when the child was still running after `seconds`: then it is
// killed, so work that waits forever fails the test instead of hanging it.
int runInChildWithin(int seconds, const std::function<int()>& body);

// A child's way of saying it could not set up its fault (not root, no mount
// namespaces): skip, not fail.
inline constexpr int FaultUnavailable = 250;

// In a child: files may not grow beyond `bytes` from now on, and a write past the limit
// fails instead of killing. Only the soft limit is set, so liftFileSizeLimit() can take
// it back.
bool limitFileSize(qint64 bytes);
bool liftFileSizeLimit();

// In a child: mounts a memory file system of `bytes` on `folder`, seen by this process
// alone and gone with it.
bool mountTinyFileSystem(const QString& folder, qint64 bytes);
// In the same child: gives the file system mounted on `folder` a new size.
bool resizeTinyFileSystem(const QString& folder, qint64 bytes);
// Fills the file system that holds `path` with one file until it is full.
bool fillFileSystem(const QString& path);

// Mounts on `folder` a memory file system that refuses user extended attributes (ramfs),
// as a FAT stick or an older network share does, in a mount namespace of this process's own:
// no other process sees it, and the children forked afterwards share it. False when that
// cannot be had (not root, no mount namespaces). Taken away again by unmountFileSystem.
bool mountFileSystemWithoutAttributes(const QString& folder);
bool unmountFileSystem(const QString& folder);

} // namespace pq::test
