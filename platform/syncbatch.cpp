#include "syncbatch.h"

#include "errors.h"
#include "fileio.h"
#include "memorybudget.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace pq {

namespace {

// From this many files of one file system on, one sync of the file system is cheaper than a
// sync per file; below it, the files alone are synced and nobody else's data is pushed out.
constexpr size_t TogetherFrom = 4;

// What others may have written since the last look for a sync of the file system still to be
// the cheaper way: past it, that sync would wait for their data, and each file is synced alone.
constexpr qint64 OthersLimit = qint64(32) << 20;

// The machine's unwritten page cache at the last look (after the last sync of a file system);
// -1 before the first.
std::atomic<qint64> s_lastUnwritten{-1};

// Local file systems whose sync of the whole file system writes every file's data and
// metadata and waits for it. A network or user-space file system may answer such a sync
// without its server having the data; its files are synced one by one.
bool syncsWhole(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:     // ext2, ext3, ext4
    case 0x58465342UL: // XFS
    case 0x9123683EUL: // Btrfs
    case 0xF2F52010UL: // F2FS
        return true;
    default:
        return false;
    }
}

int syncCode(int rc) {
    return rc == 0 ? 0 : codeFromErrno(errno);
}

// Handles the batch may hold at once: sources, held sources and the window need theirs too.
size_t capacityFromLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const rlim_t free = limit.rlim_cur > 768 ? limit.rlim_cur - 768 : 0;
    return size_t(std::min<rlim_t>(free, 4096));
}

} // namespace

SyncBatch::SyncBatch() : m_capacity(capacityFromLimit()) {}

SyncBatch::~SyncBatch() {
    try {
        sync();
        for (Step& step : m_steps)
            step.run(std::none_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
                return e.owner == step.owner && e.code != 0;
            }));
    } catch (...) {
    }
    for (Entry& e : m_entries)
        if (e.fd >= 0)
            ::close(e.fd);
}

bool SyncBatch::claim(const QString& key) {
    if (m_claims.contains(key))
        return false;
    m_claims.insert(key);
    return true;
}

bool SyncBatch::defer(int fd, const QString& path, qint64 bytes, const QString& createdIn,
                      std::function<void(int)> undo) {
    if (m_entries.size() - m_synced >= m_capacity)
        return false;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    // The lock belongs to the open file, which the copy keeps open: let go of it now, as the
    // writer would on closing.
    ::flock(copy, LOCK_UN);
    m_entries.push_back(Entry{m_owner, copy, path, bytes, createdIn, std::move(undo), 0});
    return true;
}

void SyncBatch::then(std::function<void(bool)> step) {
    m_steps.push_back(Step{m_owner, std::move(step)});
}

void SyncBatch::syncGroup(const std::map<ino_t, std::vector<size_t>>& files, bool together) {
    // A file's sync writes what every handle wrote to it: one per file, however many blocks
    // (a large source gives a block per piece) wait on it.
    if (together && files.size() >= TogetherFrom &&
        syncsWhole(m_entries[files.begin()->second.front()].fd)) {
        // The sync of the file system writes and waits; a file's sync after it, with nothing
        // left to write, flushes the disk's cache over all of it.
        int rc = syncCode(::syncfs(m_entries[files.begin()->second.front()].fd));
        if (rc == 0)
            rc = syncCode(::fsync(m_entries[files.rbegin()->second.back()].fd));
        if (rc == 0)
            return;
        // Which file failed is told by each file's own sync.
    }
    for (const auto& [inode, entries] : files) {
        const int code = syncCode(::fsync(m_entries[entries.front()].fd));
        for (const size_t i : entries)
            m_entries[i].code = code;
    }
}

void SyncBatch::sync() {
    if (m_synced == m_entries.size())
        return;
    std::map<dev_t, std::map<ino_t, std::vector<size_t>>> byDevice;
    qint64 ours = 0;
    for (size_t i = m_synced; i < m_entries.size(); ++i) {
        ours += m_entries[i].bytes;
        struct stat st {};
        if (::fstat(m_entries[i].fd, &st) != 0)
            m_entries[i].code = codeFromErrno(errno);
        else
            byDevice[st.st_dev][st.st_ino].push_back(i);
    }
    // Data others left unwritten long ago goes with the first sync of a file system; from
    // then on it is what they wrote since the last look that such a sync would wait for.
    const qint64 unwritten = unwrittenPageCacheBytes();
    const qint64 before = s_lastUnwritten.exchange(unwritten);
    const bool together =
        unwritten >= 0 && (before < 0 || unwritten - before <= ours + OthersLimit);
    for (const auto& [device, group] : byDevice)
        syncGroup(group, together);
    if (together)
        s_lastUnwritten = unwrittenPageCacheBytes();
    // A created file's name reaches the disk with its folder.
    std::map<QString, int> folders;
    for (size_t i = m_synced; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        if (e.code != 0 || e.createdIn.isEmpty())
            continue;
        const auto it = folders.find(e.createdIn);
        e.code =
            it != folders.end() ? it->second : (folders[e.createdIn] = syncFolder(e.createdIn));
    }
    // Taken back newest first, so that each write finds the file ending where it left it.
    for (size_t i = m_entries.size(); i-- > m_synced;) {
        Entry& e = m_entries[i];
        if (e.code != 0 && e.undo)
            e.undo(e.fd);
        ::close(e.fd);
        e.fd = -1;
        e.undo = nullptr;
    }
    m_synced = m_entries.size();
}

bool SyncBatch::finish(int owner, const std::function<void(const QString&)>& say) {
    sync();
    bool onDisk = true;
    for (Entry& e : m_entries) {
        if (e.owner != owner || e.code == 0)
            continue;
        onDisk = false;
        say(QStringLiteral("Cannot write file \"%1\". %2")
                .arg(e.path, IoError::messageFor(e.code)));
        e.code = 0; // said once
    }
    std::vector<Step> mine;
    const auto split = std::stable_partition(m_steps.begin(), m_steps.end(),
                                             [&](const Step& s) { return s.owner != owner; });
    std::move(split, m_steps.end(), std::back_inserter(mine));
    m_steps.erase(split, m_steps.end());
    for (Step& step : mine)
        step.run(onDisk);
    return onDisk;
}

} // namespace pq
