#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>
#include <map>
#include <vector>

namespace pq {

// Files written now and synced later, together. A file's own sync is a round trip to the
// disk (on a virtual machine, an exit to the host per request); where many result files of
// one local file system wait, one sync of that file system and one flush stand for all of
// theirs, unless others wrote much since the last look, which such a sync would have to wait
// for (a copy, a logger writing a large file). What must wait until its files are on
// disk (deleting a source, recording how far it was converted) waits in the batch too, per owner
// (the automatic run's sites: each writes in its turn, then the batch syncs once, then each site
// finishes).
//
// A write whose sync fails is taken back (the file as it was before it) and named in its
// owner's failures; that owner's steps learn that its lines are not on disk.
class SyncBatch {
public:
    SyncBatch();
    // Syncs and finishes whatever is left; failures then go unsaid.
    ~SyncBatch();
    SyncBatch(const SyncBatch&) = delete;
    SyncBatch& operator=(const SyncBatch&) = delete;

    // Whose files and steps come next.
    void setOwner(int owner) { m_owner = owner; }
    // The first claim of `key` (a source path) in this batch: a second site that names a
    // source the batch already holds finds it taken, as it would find it gone or converted
    // had the first site synced at once.
    bool claim(const QString& key);

    // Takes `fd` (a file just written at `path`, `bytes` of it) to sync later: the batch keeps a
    // duplicate, and drops its sharing lock so that another owner may append to the same file
    // meanwhile. `undo` takes the write back, given the duplicate, should the sync fail. With
    // `createdIn`, the file was created and that folder is synced too. False when the batch
    // holds all the handles it may: the caller syncs at once.
    bool defer(int fd, const QString& path, qint64 bytes, const QString& createdIn,
               std::function<void(int fd)> undo);
    // What the owner does once its files are synced: `onDisk` is false when one of them
    // failed (its write taken back).
    void then(std::function<void(bool onDisk)> step);

    // Syncs every file deferred so far; fails none twice. Writes that failed are taken back,
    // the last written first.
    void sync();
    // Says the owner's failures through `say` ("Cannot write file ..."), runs its steps in
    // the order given; answers whether all its files reached the disk. Syncs first when
    // needed.
    bool finish(int owner, const std::function<void(const QString&)>& say);

private:
    struct Entry {
        int owner = 0;
        int fd = -1;
        QString path;
        qint64 bytes = 0;
        QString createdIn;
        std::function<void(int)> undo;
        int code = 0; // the sync's answer
    };
    struct Step {
        int owner = 0;
        std::function<void(bool)> run;
    };
    // The files of one file system, each with the entries that wait on it.
    void syncGroup(const std::map<ino_t, std::vector<size_t>>& files, bool together);

    std::vector<Entry> m_entries;
    std::vector<Step> m_steps;
    size_t m_synced = 0; // entries synced so far
    size_t m_capacity = 0;
    int m_owner = 0;
    QSet<QString> m_claims;
};

} // namespace pq
