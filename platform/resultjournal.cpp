/*
 * Keeps a log of the blocks being appended to result files, so that a later run can tell a whole
 * block from one that was cut short. The constructor replays the log's whole lines into m_notes.
 * From then on blockPending, blockDone, blockDropped and forget change that map first and then add
 * one record through append. m_wholeEnd is where the next record goes, and m_size differs from it
 * when the file may end in a torn record. When the log has grown well past what the map needs,
 * blockPending replaces it by a short one made from the map.
 */
#include "resultjournal.h"

#include "errors.h"
#include "fileio.h"
#include "paths.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pq {

namespace {

// Past this many files with notes, the oldest are dropped when the journal is rewritten.
constexpr qsizetype MaxFiles = 4096;

// The common reflected CRC-32, worked out bit by bit. When the low bit is 1, 0 - 1 wraps to all
// ones and lets the polynomial through; when it is 0 the mask is 0 and only the shift remains.
quint32 crc32(QByteArrayView bytes) {
    quint32 crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray keyText(const FileKey& key) {
    return QByteArray::number(key.device) + ':' + QByteArray::number(key.inode);
}

// Needs a number on both sides of the colon. `key` may be half filled when the answer is false, so
// the caller must drop it then.
bool parseKey(const QByteArray& text, FileKey* key) {
    const qsizetype colon = text.indexOf(':');
    bool ok1 = false;
    bool ok2 = false;
    if (colon > 0) {
        key->device = text.left(colon).toULongLong(&ok1);
        key->inode = text.mid(colon + 1).toULongLong(&ok2);
    }
    return ok1 && ok2;
}

// The source goes in as it is, so it must hold no blank: the reader splits at blanks and checks
// the number of parts.
QByteArray blockFields(const BlockNote& block) {
    return (block.isEmpty() ? QByteArray("-") : block.source) + ' ' +
           QByteArray::number(block.start) + ' ' + QByteArray::number(block.end);
}

// Reads the three fields blockFields wrote, from index `at`; the caller has checked that they
// exist. The numbers must be valid even when the source is "-", and `block` is left alone on
// failure.
bool parseBlock(const QList<QByteArray>& parts, qsizetype at, BlockNote* block) {
    bool ok1 = false;
    bool ok2 = false;
    const qint64 start = parts[at + 1].toLongLong(&ok1);
    const qint64 end = parts[at + 2].toLongLong(&ok2);
    if (!ok1 || !ok2 || start < 0 || end < start)
        return false;
    *block = parts[at] == "-" ? BlockNote{} : BlockNote{parts[at], start, end};
    return true;
}

// One record a line: "<crc32 of the rest, 8 hex digits> <kind> <device>:<inode> ...".
//   P <key> <start> <length> <source|-> <from> <to> <path>   a block is being appended
//   L <key> <source> <from> <to> <path>                      the last block (rewritten file)
//   D <key>                                                  the pending block is whole
//   C <key>                                                  the pending block was cut off
//   F <key> <source>                                         the notes forget the source
// The path is percent-encoded, so no record holds a blank or a line break of its own.
QByteArray record(const QByteArray& body) {
    // The hex number comes without leading zeros, so a sum of 0x1a2b is padded to "00001a2b"; the
    // reader expects the first blank at index 8.
    return QByteArray::number(crc32(body), 16).rightJustified(8, '0') + ' ' + body + '\n';
}

QByteArray pendingBody(const FileKey& key, const JournalNotes& n) {
    return "P " + keyText(key) + ' ' + QByteArray::number(n.pendingStart) + ' ' +
           QByteArray::number(n.pendingLength) + ' ' + blockFields(n.pendingBlock) + ' ' +
           n.path.toPercentEncoding();
}

QByteArray lastBody(const FileKey& key, const JournalNotes& n) {
    return "L " + keyText(key) + ' ' + blockFields(n.last) + ' ' + n.path.toPercentEncoding();
}

bool hasNotes(const JournalNotes& n) {
    return n.pending() || !n.last.isEmpty();
}

// Whether `path` still names the file `key`.
bool stillNamed(const QByteArray& path, const FileKey& key) {
    // The path alone is not enough: another file may have taken the name since, and it would have
    // another inode or device.
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && quint64(st.st_dev) == key.device &&
           quint64(st.st_ino) == key.inode;
}

// Goes on after short writes and interrupted calls. A write that stores nothing without an error
// counts as a full disk, which also keeps the loop from spinning.
int writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? codeFromErrno(errno) : code::DiskFull;
        done += n;
    }
    return 0;
}

} // namespace

// Follows exeFolder(), so a data folder has to be set before this is asked.
QString ResultJournal::resultJournalPath() {
    return exeFolder() + QStringLiteral("ResultNotes.dat");
}

bool ResultJournal::exists(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

ResultJournal::ResultJournal(QString path) : m_path(std::move(path)) {
    NativeFile file;
    if (file.open(m_path, Access::Read, Disposition::OpenExisting, Share::ReadWrite) != 0)
        return;
    QByteArray text;
    if (file.readAll(text) != 0)
        return;
    m_size = text.size();
    // With "abcd\nxy" the size is 7 and the whole end 5: the two torn bytes are not read, and the
    // next append cuts them off. Without any line break the whole end is 0.
    m_wholeEnd = text.lastIndexOf('\n') + 1;
    for (const QByteArray& line :
         QByteArrayView(text).first(m_wholeEnd).toByteArray().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        bool ok = false;
        if (space != 8 || line.left(8).toUInt(&ok, 16) != crc32(QByteArrayView(line).sliced(9)) ||
            !ok)
            continue; // torn or damaged: as if never written
        const QList<QByteArray> parts = line.mid(9).split(' ');
        FileKey key;
        if (parts.size() < 2 || parts[0].size() != 1 || !parseKey(parts[1], &key))
            continue;
        // Counts records that are superseded too, since worthRewriting compares this with what the
        // map needs.
        ++m_records;
        const char kind = parts[0][0];
        // Eight parts: kind, key, start, length, the three block fields from index 4, and the
        // path. An L record has six, with its block at index 2.
        if (kind == 'P' && parts.size() == 8) {
            JournalNotes& n = m_notes[key];
            bool ok1 = false;
            bool ok2 = false;
            const qint64 start = parts[2].toLongLong(&ok1);
            const qint64 length = parts[3].toLongLong(&ok2);
            BlockNote block;
            if (ok1 && ok2 && start >= 0 && length >= 0 && parseBlock(parts, 4, &block)) {
                n.pendingStart = start;
                n.pendingLength = length;
                n.pendingBlock = block;
                n.path = QByteArray::fromPercentEncoding(parts[7]);
            }
        } else if (kind == 'L' && parts.size() == 6) {
            JournalNotes& n = m_notes[key];
            if (BlockNote block; parseBlock(parts, 2, &block)) {
                n.last = block;
                n.path = QByteArray::fromPercentEncoding(parts[5]);
            }
        } else if (const auto it = m_notes.find(key); it != m_notes.end()) {
            JournalNotes& n = it->second;
            if (kind == 'D' && n.pending()) {
                // A pending block without a source leaves the earlier last block in place.
                if (!n.pendingBlock.isEmpty())
                    n.last = n.pendingBlock;
                n.pendingStart = -1;
            } else if (kind == 'C') {
                n.pendingStart = -1;
            } else if (kind == 'F' && parts.size() == 3) {
                if (n.last.source == parts[2])
                    n.last = {};
                if (n.pendingBlock.source == parts[2])
                    n.pendingBlock = {};
            }
        }
        // The clock follows the order of the records, so a file's age survives a restart. An entry
        // left with neither a pending nor a last block is dropped, as the methods below do during
        // a run.
        if (const auto it = m_notes.find(key); it != m_notes.end()) {
            it->second.touched = ++m_clock;
            if (!hasNotes(it->second))
                m_notes.erase(it);
        }
    }
}

const JournalNotes* ResultJournal::notes(const FileKey& key) const {
    const auto it = m_notes.find(key);
    return it == m_notes.end() ? nullptr : &it->second;
}

// Call this before the block's first byte is written: the record is synced, so after a crash the
// log already tells where the block starts and how long it should be.
int ResultJournal::blockPending(const FileKey& key, const QByteArray& path, qint64 start,
                                qint64 length, const BlockNote& block) {
    JournalNotes& n = m_notes[key];
    n.pendingStart = start;
    n.pendingLength = length;
    n.pendingBlock = block;
    n.path = path;
    // The newest clock value, so a rewrite's cap on files drops this one last.
    n.touched = ++m_clock;
    // The rewrite replaces the append (and its sync); should it fail, the append still can.
    if (worthRewriting() && rewrite() == 0)
        return 0;
    return append(pendingBody(key, n), true);
}

int ResultJournal::blockDone(const FileKey& key) {
    const auto it = m_notes.find(key);
    if (it == m_notes.end() || !it->second.pending())
        return 0;
    JournalNotes& n = it->second;
    if (!n.pendingBlock.isEmpty())
        n.last = n.pendingBlock;
    n.pendingStart = -1;
    if (!hasNotes(n))
        m_notes.erase(it);
    // Not synced: if this record is lost in a power cut, the replay finds the block still pending,
    // and its start and length are there to check it against.
    return append("D " + keyText(key), false);
}

// Ends the pending block without making it the last one, so the earlier last block stands.
int ResultJournal::blockDropped(const FileKey& key, bool sync) {
    const auto it = m_notes.find(key);
    if (it == m_notes.end() || !it->second.pending())
        return 0;
    it->second.pendingStart = -1;
    if (!hasNotes(it->second))
        m_notes.erase(it);
    return append("C " + keyText(key), sync);
}

int ResultJournal::forget(const FileKey& key, const QByteArray& source) {
    const auto it = m_notes.find(key);
    if (source.isEmpty() || it == m_notes.end() ||
        (it->second.last.source != source && it->second.pendingBlock.source != source))
        return 0;
    JournalNotes& n = it->second;
    if (n.last.source == source)
        n.last = {};
    // Only the block's source is cleared. Its start and length stay, so the append remains pending
    // until it is done or dropped.
    if (n.pendingBlock.source == source)
        n.pendingBlock = {};
    if (!hasNotes(n))
        m_notes.erase(it);
    return append("F " + keyText(key) + ' ' + source, false);
}

bool ResultJournal::worthRewriting() const {
    // With 10 files the limit is 84 records, and the 85th makes a rewrite due. A rewrite leaves
    // two records a file at most, so the count falls below the limit again.
    return m_records > 64 + 2 * qint64(m_notes.size());
}

int ResultJournal::append(const QByteArray& body, bool sync) {
    const QByteArray native = QFile::encodeName(m_path);
    // Asked before the open, because O_CREAT would make the answer true every time.
    const bool created = !exists(m_path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return codeFromErrno(errno);
    // A record torn by a kill is cut off first, so the new one starts a line of its own.
    int rc = 0;
    if (m_size != m_wholeEnd && ::ftruncate(fd, m_wholeEnd) != 0)
        rc = codeFromErrno(errno);
    // The file is not opened with O_APPEND and starts at offset 0, so without this the record
    // would overwrite the oldest ones.
    if (rc == 0 && ::lseek(fd, m_wholeEnd, SEEK_SET) < 0)
        rc = codeFromErrno(errno);
    const QByteArray line = record(body);
    if (rc == 0)
        rc = writeAll(fd, line);
    if (rc == 0 && sync && ::fdatasync(fd) != 0)
        rc = codeFromErrno(errno);
    ::close(fd);
    if (rc != 0) {
        m_size = -1; // unknown: the next append cuts back to the last whole line
        return rc;
    }
    m_size = m_wholeEnd += line.size();
    ++m_records;
    // A new file's name is kept by its folder, so a synced record is not durable until the folder
    // is synced as well.
    if (created && sync)
        rc = syncFolder(QFileInfo(m_path).absolutePath());
    return rc;
}

// Rewrites the journal with one or two records per file that still has notes under its
// name; past MaxFiles files, those noted longest ago go.
int ResultJournal::rewrite() {
    QList<std::pair<quint64, FileKey>> order;
    for (auto it = m_notes.begin(); it != m_notes.end();) {
        if (!stillNamed(it->second.path, it->first)) {
            it = m_notes.erase(it);
            continue;
        }
        order.append({it->second.touched, it->first});
        ++it;
    }
    // The pairs sort by clock first, so the oldest come first. The cap then removes from the
    // front, and writing in this order gives the same ages when the log is replayed.
    std::sort(order.begin(), order.end());
    while (order.size() > MaxFiles) {
        m_notes.erase(order.first().second);
        order.removeFirst();
    }
    QByteArray text;
    qint64 records = 0;
    for (const auto& [touched, key] : order) {
        const JournalNotes& n = m_notes.at(key);
        if (!n.last.isEmpty()) {
            text += record(lastBody(key, n));
            ++records;
        }
        if (n.pending()) {
            text += record(pendingBody(key, n));
            ++records;
        }
    }
    // Beside the journal, so the rename stays within one file system.
    const QString temp = m_path + QStringLiteral(".tmp");
    NativeFile file;
    int rc = file.open(temp, Access::ReadWrite, Disposition::CreateAlways, Share::None);
    if (rc == 0)
        rc = file.write(text.constData(), text.size());
    // Synced before the rename, so the journal's name never leads to content that has not reached
    // the disk.
    if (rc == 0)
        rc = file.sync();
    file.close();
    if (rc == 0)
        rc = renameFile(temp, m_path);
    if (rc != 0) {
        deleteFile(temp);
        return rc;
    }
    // Set before the folder is synced: the new file is already in place, so even if that sync
    // fails, the next append must use these positions.
    m_size = m_wholeEnd = text.size();
    m_records = records;
    return syncFolder(QFileInfo(m_path).absolutePath());
}

} // namespace pq
