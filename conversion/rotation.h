#pragma once

#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace pq {

class ConversionHost;
class RunState;
class SourceFile;
struct InfoSet;

// A file the automatic run read under a source's name, held open by a descriptor of its own
// (no lock, no lease, so writers never wait on it): a rename to any name or folder, or its
// removal, does not hide it.
class KeptFile {
public:
    // Opens `source` once more, through the descriptor it holds. Null when that fails.
    static std::unique_ptr<KeptFile> of(const SourceFile& source, const QString& name);
    ~KeptFile();
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    const QByteArray& identity() const { return m_identity; }
    bool bornKnown() const;
    // Whether `path` names this file now.
    bool isAt(const QString& path) const;
    // A path that opens this very file, whatever its name now.
    QString openPath() const;
    // Where the file is now, for the log: its name, or its name marked as deleted.
    QString whereNow() const;
    qint64 size() const;
    // The name it was read under.
    const QString& name() const { return m_name; }

private:
    KeptFile() = default;
    int m_fd = -1;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    QByteArray m_identity;
    QString m_name;
};

// Per source name: the file last read under it, and the files renamed away from it that are
// still read to their end, oldest first. The run state holds one.
class Rotations {
public:
    // Old files of one name held at once; past that the oldest is let go, unread.
    static constexpr int MaxOldFiles = 4;
    // Cycles in a row in which the file at the name waits for an old file's lines.
    static constexpr int MaxWaits = 3;

    struct Name {
        std::unique_ptr<KeptFile> current;
        std::deque<std::unique_ptr<KeptFile>> old;
        bool searched = false; // the files recorded before a restart were looked for
        int waits = 0;
    };
    Name& at(const QString& path) { return m_names[path]; }

private:
    std::map<QString, Name> m_names;
};

// Converts the lines of an old file from byte `from` on (whole lines only, or to its very
// end), as the site's conversion does, and never deletes it; `done` runs once the result
// files are synced (or at once when nothing was written).
using ConvertOld = std::function<void(const std::shared_ptr<SourceFile>& file, qint64 from,
                                      bool wholeLinesOnly, const std::function<void()>& done)>;

// Before the automatic run converts the source `path` of `slot`: a file read under that name
// that the name no longer holds (renamed away, moved, removed) is read on, whole lines while a
// process may still write it, then to its very end, and then let go; after a restart, the
// files recorded under the name are first looked for beside it. True when an old file gave
// lines in this cycle: the file now at the name then waits for the next cycle, so that each
// result file takes one block of the site per cycle (its note tells a restart what it holds),
// in the order the writer wrote them.
bool followRenamedSources(const InfoSet& slot, ConversionHost& host, RunState& run,
                          const QString& path, const ConvertOld& convert);

// After the automatic run converted `source`, read under `path`: the file stays known under
// the name while it is there (not when the conversion deleted it).
void keepReadSource(const InfoSet& slot, ConversionHost& host, RunState& run, const QString& path,
                    const SourceFile& source);

// The log line for a source that is shorter than what was converted of it.
QString shortenedSourceMessage(const QString& path, qint64 was, qint64 now);

} // namespace pq
