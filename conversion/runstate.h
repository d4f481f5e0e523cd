#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace pq {

class Rotations;
class SourceFile;

// How one site of the automatic run stands, as its last cycles left it.
struct SiteState {
    QDateTime lastConversion;   // when lines of it last reached its result files; invalid: never
    qint64 linesDelivered = 0;  // result lines delivered since the program started
    QString error;              // its current error, exactly as the log has it; empty: none
    qint64 errorRepeats = 0;    // occurrences of that error in a row, the first one included
    bool heldByWriter = false;  // its source was open for writing at the last look
    bool sourceMissing = false; // there was no source file at the last look
    bool visited = false;       // the automatic run has looked at it since the start
    quint64 revision = 0;       // grows with every change of the above
    // Counted since the program started, for the monitoring endpoint.
    qint64 bytesConverted = 0; // source bytes whose lines reached its result files
    qint64 conversions = 0;    // looks that delivered lines
    qint64 errors = 0;         // error messages of its looks, every occurrence
};

// How long something of the cycle took, counted into fixed buckets (upper bounds in
// seconds, each bucket counting the durations up to its bound; the last one is unbounded).
struct DurationHistogram {
    static constexpr std::array<double, 12> Bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,   0.25,   0.5,   1,    2.5,   5};
    std::array<qint64, Bounds.size() + 1> counts{}; // not cumulative; the last: above 5 s
    qint64 count = 0;
    double sumSeconds = 0;
    void add(qint64 nanoseconds);
};

// What a site's state means for the operator.
enum class SiteHealth {
    Idle,       // not looked at by the automatic run yet
    Delivering, // converts without an error
    Waiting,    // its source is held by a writer, or not there yet
    Failing,    // its last look ended with an error
};
SiteHealth healthOf(const SiteState& state);

// Everything the automatic run remembers between its ticks, for one data folder: per
// source file how far it was converted (kept in SourceProgress.dat there), the deleted
// sources still held open, what a source without a lease looked like at the last look; per
// site (by slot) its state and its deliveries per minute. The window owns one; tests make
// their own.
class RunState {
public:
    static constexpr int ChartMinutes = 60;

    // `dataFolder` ends with '/'.
    explicit RunState(QString dataFolder);
    ~RunState();
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    // --- What the window shows (read only) ---
    // The state of the site in `slot`; a default state for a slot never looked at.
    const SiteState& site(int slot) const;
    // Lines delivered in each of the `minutes` minutes up to the one of `now`, oldest first;
    // `slot` -1 adds up every site.
    QList<qint64> linesPerMinute(int slot, const QDateTime& now, int minutes = ChartMinutes) const;

    // --- Another copy's state, as a window attached to the running copy shows it ---
    // The site's deliveries per minute that count in the chart: (minute number, lines), by
    // minute, lines above zero only.
    QList<QPair<qint64, qint64>> minuteCounts(int slot) const;
    // The site in `slot` stands as the running copy tells; a change is a new revision.
    void mirrorSite(int slot, const SiteState& state, const QList<QPair<qint64, qint64>>& minutes);
    // Only the first `count` sites remain.
    void keepSites(int count);

    // --- The cycle, as the window drives it ---
    // A site's look starts: its messages are gathered until finishSite. `name` is the
    // site's name, for the line that says it converts again.
    void beginSite(int slot, const QString& name);
    // A message of the site being looked at (or of none, outside beginSite/finishSite).
    void failure(const QString& message);
    void noteSourceHeld(bool held);
    void noteSourceMissing(bool missing);
    // `bytes`: the source bytes those lines came from.
    void delivered(qint64 lines, const QDateTime& now, qint64 bytes = 0);
    // Ends the site's look. Returns the lines to write to the log: an error when it first
    // occurs or its text changes, while it repeats at most one line a minute with the repeat
    // count, and one line when the site converts again after failing. `suppressed` gets how
    // many occurrences were not written.
    QStringList finishSite(const QDateTime& now, qint64* suppressed = nullptr);
    // Sets the site's look aside while the cycle goes on with other sites (its messages kept),
    // and takes it up again, before finishSite.
    void suspendSite();
    void resumeSite(int slot);
    // Whether a site is being looked at now (its messages are gathered, not logged).
    bool inSite() const { return m_current >= 0; }
    // The site in `slot` was removed from the list: later slots move up one.
    void removeSite(int slot);
    // The list was read anew: the site now in slot i is the one that was in `oldSlots[i]`
    // (its state and chart kept), or new when that is -1. Sites not named go. Between two
    // cycles only.
    void remapSites(const std::vector<int>& oldSlots);
    // A cycle ended: it took `cycleNs`, of which `syncNs` in its shared sync.
    void cycleDone(qint64 cycleNs, qint64 syncNs);
    qint64 cycles() const { return m_cycles; }
    const DurationHistogram& cycleTimes() const { return m_cycleTimes; }
    const DurationHistogram& syncTimes() const { return m_syncTimes; }

    // --- What the conversion keeps between ticks ---
    QString progressFilePath() const;
    // The bytes of source `id` already converted; 0 when nothing is known.
    qint64 convertedBytes(const QByteArray& id) const;
    // Records `bytes` as converted for `id` (0 forgets it, and its name). 0 or a code; the old
    // state stays when the new one cannot be written.
    int setConvertedBytes(const QByteArray& id, qint64 bytes);
    // Source `id` is read under the name `path` and was `size` bytes long: kept with its
    // progress from the next record on, so that after a restart a file renamed away
    // meanwhile is looked for beside the name.
    void noteSourceName(const QByteArray& id, const QString& path, qint64 size);
    // Source `id`, of which nothing is converted yet, was seen under the name `path` at
    // `size` bytes: recorded with no bytes converted, so that after a restart it is looked
    // for beside the name too, once renamed away. Written once per file; 0 or a code.
    int noteSeenSource(const QByteArray& id, const QString& path, qint64 size);
    // The sources recorded as read under `path`, with the bytes converted of each (0 for one
    // only seen there) and the size each had.
    struct Named {
        QByteArray id;
        qint64 converted = 0;
        qint64 size = 0;
    };
    QList<Named> sourcesNamed(const QString& path) const;

    // Without a lease: whether `size` and `modified` of source `id` stayed the same between
    // two looks at least the quiet time apart.
    bool quietLongEnough(const QByteArray& id, qint64 size, qint64 modified);
    void setQuietTime(int milliseconds);

    // A deleted source held open until the site's next conversion, by source path.
    struct Held {
        std::shared_ptr<SourceFile> file;
        qint64 converted = 0; // bytes of it already converted
        bool writerIn = false;
    };
    std::map<QString, Held>& heldSources() { return m_held; }

    // The files read under each source name, followed when renamed away (rotation.h).
    Rotations& rotations() { return *m_rotations; }

private:
    struct Seen;
    struct Site;
    Site& siteAt(int slot);
    // Sets one flag of the site being looked at; a change is a new revision.
    void noteFlag(bool SiteState::*flag, bool value);
    // Replaces SourceProgress.dat with `entries` and their names; 0 or a code.
    int writeProgress(const QList<QPair<QByteArray, qint64>>& entries) const;

    QString m_folder;
    QList<QPair<QByteArray, qint64>> m_progress;
    struct Name {
        QString path;
        qint64 size = 0;
    };
    QHash<QByteArray, Name> m_names; // by identity
    QHash<QByteArray, std::shared_ptr<Seen>> m_seen;
    int m_quietMs;
    std::map<QString, Held> m_held;
    std::unique_ptr<Rotations> m_rotations;
    std::vector<std::unique_ptr<Site>> m_sites;
    int m_current = -1;
    QStringList m_messages; // of the site being looked at
    qint64 m_cycles = 0;
    DurationHistogram m_cycleTimes;
    DurationHistogram m_syncTimes;
};

} // namespace pq
