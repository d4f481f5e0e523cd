#include "rotation.h"

#include "log/errorlog.h"
#include "platform/paths.h"
#include "platform/textfile.h"
#include "runstate.h"
#include "siteconversion.h"
#include "sites/sitetable.h"
#include "sourcereader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pq {

namespace {

QString descriptorPath(int fd) {
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

// Device and inode of an identity ("<device>:<inode>:<birth time>", hexadecimal).
bool splitIdentity(const QByteArray& id, quint64& device, quint64& inode) {
    const QList<QByteArray> parts = id.split(':');
    bool okDevice = false;
    bool okInode = false;
    if (parts.size() == 3) {
        device = parts[0].toULongLong(&okDevice, 16);
        inode = parts[1].toULongLong(&okInode, 16);
    }
    return okDevice && okInode;
}

// Whether an identity holds a birth time (its last field is not 0).
bool bornKnownIn(const QByteArray& id) {
    return !id.endsWith(":0");
}

bool statPath(const QString& path, struct stat& st) {
    return !path.isEmpty() && path.size() <= MaxPathLength &&
           ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

// Lets go of the oldest files of `name` past the bound, saying what of each was not converted.
void keepBound(const InfoSet& slot, ConversionHost& host, RunState& run, Rotations::Name& name) {
    while (name.old.size() > size_t(Rotations::MaxOldFiles)) {
        const std::unique_ptr<KeptFile> oldest = std::move(name.old.front());
        name.old.pop_front();
        const qint64 size = oldest->size();
        const qint64 converted = std::min(run.convertedBytes(oldest->identity()), size);
        logError(QStringLiteral("Source file \"%1\" was renamed away more than %2 times before "
                                "its old files were read to their end: the oldest, now \"%3\", "
                                "is let go with %4 of its %5 bytes not converted.")
                     .arg(oldest->name())
                     .arg(Rotations::MaxOldFiles)
                     .arg(oldest->whereNow())
                     .arg(size - converted)
                     .arg(size));
        forgetSource(slot, host, run, oldest->identity(), oldest->bornKnown());
    }
}

void addOld(const InfoSet& slot, ConversionHost& host, RunState& run, Rotations::Name& name,
            std::unique_ptr<KeptFile> file) {
    name.old.push_back(std::move(file));
    keepBound(slot, host, run, name);
}

// After a restart: the files recorded as read under `path` that the name no longer holds are
// looked for in its folder (where a rotation leaves them: "<name>.1", "<name>-20261216") and
// read on from their recorded progress; one that is not there any more is said once.
void lookForRecorded(const InfoSet& slot, ConversionHost& host, RunState& run, const QString& path,
                     Rotations::Name& name) {
    const QList<RunState::Named> recorded = run.sourcesNamed(path);
    const auto isRecorded = [&recorded](const QByteArray& id) {
        return std::any_of(recorded.begin(), recorded.end(),
                           [&id](const RunState::Named& r) { return r.id == id; });
    };
    // The source of a result file's last block whose record a stop came before (the result
    // files are synced first): looked for among the rotations of the name only, and said
    // nothing of when not there (it may be another site's).
    QList<QByteArray> noted;
    for (const QString& result : {FieldToText(slot.SaveFile1), FieldToText(slot.SaveFile2)}) {
        if (result.isEmpty())
            continue;
        const QByteArray id = lastBlockNote(result).source;
        const bool held = std::any_of(name.old.begin(), name.old.end(),
                                      [&id](const auto& file) { return file->identity() == id; });
        if (!id.isEmpty() && !isRecorded(id) && !held && !noted.contains(id) &&
            run.convertedBytes(id) == 0)
            noted.append(id);
    }
    if (recorded.isEmpty() && noted.isEmpty())
        return;
    struct stat here {};
    const bool there = statPath(path, here);
    // The folder's files by device and inode, gathered once.
    std::map<std::pair<quint64, quint64>, QString> files;
    const QDir folder = QFileInfo(path).absoluteDir();
    for (const QString& entry : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QString candidate = folder.filePath(entry);
        struct stat st {};
        if (statPath(candidate, st) && S_ISREG(st.st_mode))
            files.emplace(std::make_pair(quint64(st.st_dev), quint64(st.st_ino)), candidate);
    }
    // Keeps the file `id` found beside the name as an old file of the name; with
    // `rotationsOnly`, only under a name that begins with the source's file name, and its
    // name is noted then (it has no record to carry one). False when it is not there.
    const QString base = QFileInfo(path).fileName();
    const auto keepBeside = [&](const QByteArray& id, bool rotationsOnly) {
        quint64 device = 0;
        quint64 inode = 0;
        if (!splitIdentity(id, device, inode))
            return true;
        if (there && quint64(here.st_dev) == device && quint64(here.st_ino) == inode)
            return true; // still the file at the name: its progress serves as always
        const auto it = files.find({device, inode});
        if (it == files.end())
            return false;
        const QString found = QFileInfo(it->second).fileName();
        if (rotationsOnly && (found.size() <= base.size() || !found.startsWith(base)))
            return false;
        try {
            const SourceFile file(it->second, SourceFile::OpenOnly{true});
            if (file.identity() == id) {
                if (auto kept = KeptFile::of(file, path)) {
                    if (rotationsOnly)
                        run.noteSourceName(id, path, file.size());
                    addOld(slot, host, run, name, std::move(kept));
                    return true;
                }
            }
        } catch (const SourceBusy&) {
            name.searched = false; // its writer holds the sharing lock: looked for again
            return true;
        } catch (const Error&) {
        }
        return false;
    };
    // Read from its start: the result files' notes tell what each holds.
    for (const QByteArray& id : noted)
        keepBeside(id, true);
    for (const RunState::Named& source : recorded) {
        if (keepBeside(source.id, false))
            continue;
        const qint64 left = std::max<qint64>(source.size - source.converted, 0);
        logError(QStringLiteral("Source file \"%1\": the file read under this name before the "
                                "program stopped (%2) is no longer beside it (compressed or "
                                "removed); %3 bytes of it as it stood at the last look, and any "
                                "written since, were not converted.")
                     .arg(path, QString::fromLatin1(source.id))
                     .arg(left));
        forgetSource(slot, host, run, source.id, bornKnownIn(source.id));
    }
}

// Reads on one old file of the name: whole lines while a process may still write it, then
// to its very end, after which it is let go. True when it gave lines.
bool drainOld(const InfoSet& slot, ConversionHost& host, RunState& run, const QString& path,
              const KeptFile& old, const ConvertOld& convert) {
    std::shared_ptr<SourceFile> file;
    try {
        file = std::make_shared<SourceFile>(old.openPath(), SourceFile::OpenOnly{true});
    } catch (const SourceBusy&) {
        return false; // its writer holds the sharing lock: read at a later tick
    }
    const QByteArray id = old.identity();
    if (file->identity() != id)
        return false;
    // No process can be writing it: a lease says so; without one, a file that stayed the
    // same for the quiet time is taken as finished, as for deleting a source.
    const bool writerGone =
        file->leased() ||
        (!file->writerPresent() && run.quietLongEnough(id, file->size(), file->modified()));
    qint64 from = run.convertedBytes(id);
    if (from > file->size()) {
        logError(shortenedSourceMessage(old.whereNow(), from, file->size()));
        from = 0;
    }
    const bool bornKnown = old.bornKnown();
    convert(file, from, !writerGone, [&slot, &host, &run, path, file, id, bornKnown, writerGone] {
        // Done with it once read to its end and no writer came while it was read.
        if (!writerGone || file->writerWaiting() || run.convertedBytes(id) != file->size())
            return;
        auto& old = run.rotations().at(path).old;
        for (auto it = old.begin(); it != old.end(); ++it) {
            if ((*it)->identity() == id) {
                old.erase(it);
                break;
            }
        }
        forgetSource(slot, host, run, id, bornKnown);
    });
    return file->end() > file->start();
}

} // namespace

std::unique_ptr<KeptFile> KeptFile::of(const SourceFile& source, const QString& name) {
    const int fd = ::open(QFile::encodeName(descriptorPath(source.handle())).constData(),
                          O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<KeptFile> kept(new KeptFile);
    kept->m_fd = fd;
    kept->m_device = quint64(st.st_dev);
    kept->m_inode = quint64(st.st_ino);
    kept->m_identity = source.identity();
    kept->m_name = name;
    return kept;
}

KeptFile::~KeptFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool KeptFile::bornKnown() const {
    return bornKnownIn(m_identity);
}

bool KeptFile::isAt(const QString& path) const {
    struct stat st {};
    if (statPath(path, st))
        return quint64(st.st_dev) == m_device && quint64(st.st_ino) == m_inode;
    // Only a name that is gone tells; a folder we may not look into tells nothing.
    return errno != ENOENT && errno != ENOTDIR;
}

QString KeptFile::openPath() const {
    return descriptorPath(m_fd);
}

QString KeptFile::whereNow() const {
    const QString target = QFile::symLinkTarget(openPath());
    return target.isEmpty() ? m_name : target;
}

qint64 KeptFile::size() const {
    struct stat st {};
    return ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : 0;
}

bool followRenamedSources(const InfoSet& slot, ConversionHost& host, RunState& run,
                          const QString& path, const ConvertOld& convert) {
    Rotations::Name& name = run.rotations().at(path);
    if (!name.searched) {
        name.searched = true;
        lookForRecorded(slot, host, run, path, name);
    }
    if (name.current && !name.current->isAt(path))
        addOld(slot, host, run, name, std::move(name.current));
    if (name.old.empty()) {
        name.waits = 0;
        return false;
    }
    // Oldest first; a file read to its end leaves the list meanwhile.
    QList<QByteArray> ids;
    for (const auto& file : name.old)
        ids.append(file->identity());
    bool gave = false;
    for (const QByteArray& id : ids) {
        for (const auto& file : name.old) {
            if (file->identity() == id) {
                gave = drainOld(slot, host, run, path, *file, convert) || gave;
                break;
            }
        }
    }
    if (gave && name.waits < Rotations::MaxWaits) {
        ++name.waits;
        return true;
    }
    name.waits = 0;
    return false;
}

void keepReadSource(const InfoSet& slot, ConversionHost& host, RunState& run, const QString& path,
                    const SourceFile& source) {
    Rotations::Name& name = run.rotations().at(path);
    if (name.current && name.current->identity() == source.identity()) {
        if (source.deleted())
            name.current.reset(); // deleted by the site: the held sources take it from here
        return;
    }
    // Another file than the one kept: the name changed hands since the last look.
    if (name.current)
        addOld(slot, host, run, name, std::move(name.current));
    if (!source.deleted())
        name.current = KeptFile::of(source, path);
}

QString shortenedSourceMessage(const QString& path, qint64 was, qint64 now) {
    return QStringLiteral("Source file \"%1\" was shortened from %2 to %3 bytes; converting from "
                          "its first byte.")
        .arg(path)
        .arg(was)
        .arg(now);
}

} // namespace pq
