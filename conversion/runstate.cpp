/*
 * Gathers the outcome of looks at sites and keeps the conversion progress of sources across
 * restarts. A look runs from beginSite to finishSite, and suspendSite and resumeSite can park it
 * in between; m_current names the slot whose look is open, and flags and deliveries go to that
 * site. Messages collect in m_messages until finishSite turns them into the site's error and the
 * lines for the log. Progress changes are made on a copy of m_progress, written by writeProgress,
 * and taken over in memory only when the write succeeded.
 */
#include "runstate.h"

#include "platform/fileio.h"
#include "rotation.h"
#include "sourcereader.h"

#include <QElapsedTimer>

#include <algorithm>
#include <utility>

namespace pq {

namespace {

// Entries of sources that went away without us are dropped, oldest first, past this many.
constexpr qsizetype MaxProgressEntries = 4096;
// Applies from construction on, and again whenever setQuietTime gets a negative value.
constexpr int DefaultQuietMs = 1000;
// Starts the line of a source's name in SourceProgress.dat; no identity starts so.
constexpr char NameTag[] = "name ";
// An error that repeats unchanged is written again at most this often.
constexpr qint64 RepeatLogSeconds = 60;

// site() returns a reference, so its answer for an unused slot must outlive the call.
const SiteState NoState;

// Whole minutes since the epoch, the same in every time zone: second 125 lies in minute 2.
qint64 minuteOf(const QDateTime& time) {
    return time.toSecsSinceEpoch() / 60;
}

} // namespace

// The order of the tests is the ranking: an error outranks a held or missing source, and those two
// count only once the site was visited.
SiteHealth healthOf(const SiteState& state) {
    if (!state.error.isEmpty())
        return SiteHealth::Failing;
    if (!state.visited)
        return SiteHealth::Idle;
    if (state.heldByWriter || state.sourceMissing)
        return SiteHealth::Waiting;
    return SiteHealth::Delivering;
}

// What quietLongEnough saw of one source. The size of -1 and the timer not yet started make the
// first look count as a change.
struct RunState::Seen {
    qint64 size = -1;
    qint64 modified = 0;
    QElapsedTimer since;
};

struct RunState::Site {
    SiteState state;
    QString name;
    QDateTime lastLogged; // when its current error was last written to the log
    QStringList setAside; // messages of a look set aside (suspendSite)
    // Lines delivered per minute, by minute number modulo the chart's length.
    std::array<QPair<qint64, qint64>, ChartMinutes> minutes{};
};

RunState::RunState(QString dataFolder)
    : m_folder(std::move(dataFolder)), m_quietMs(DefaultQuietMs),
      m_rotations(std::make_unique<Rotations>()) {
    // One line per source: "<identity> <bytes>\n", then for a source read under a name
    // "name <identity> <size> <name, percent-encoded>\n" (older versions skip that line: its
    // second field is no number). A source only seen under a name has 0 bytes (older versions
    // skip it). The one copy that runs in a data folder is the file's only writer, so it is
    // read once, here.
    NativeFile file;
    // A file that cannot be opened or read leaves the progress empty, so sources then count as not
    // converted.
    if (file.open(progressFilePath(), Access::Read, Disposition::OpenExisting, Share::ReadWrite) !=
        0)
        return;
    QByteArray text;
    if (file.readAll(text) != 0)
        return;
    // The text ends with a line feed, so the last part of the split is empty; it has no space and
    // is passed over below.
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith(NameTag)) {
            const QList<QByteArray> fields = line.split(' ');
            bool ok = false;
            // Percent-encoding leaves no space in the name, so a whole name line has exactly four
            // fields. With another number of fields `ok` stays false and the line is ignored.
            const qint64 size = fields.size() == 4 ? fields[2].toLongLong(&ok) : 0;
            if (ok)
                m_names.insert(
                    fields[1],
                    {QString::fromUtf8(QByteArray::fromPercentEncoding(fields[3])), size});
            continue;
        }
        const qsizetype space = line.indexOf(' ');
        bool ok = false;
        // A space at position 0 would mean an empty identity; such a line is ignored, like one
        // whose count is no number.
        const qint64 bytes = space > 0 ? line.mid(space + 1).toLongLong(&ok) : 0;
        if (ok && bytes >= 0)
            m_progress.append({line.left(space), bytes});
    }
    // No bytes and no name: nothing to know.
    m_progress.removeIf([this](const QPair<QByteArray, qint64>& entry) {
        // Tested only after the whole text is read, because a source's name line follows its count
        // line.
        return entry.second == 0 && !m_names.contains(entry.first);
    });
}

// Defined here, where Rotations and Site are complete types, as their unique_ptr members need for
// deletion.
RunState::~RunState() = default;

// --- Sites ---------------------------------------------------------------------

RunState::Site& RunState::siteAt(int slot) {
    // Expects a slot of 0 or more. Sites are held by pointer, so a reference to one stays valid
    // when the vector grows; slots skipped over stay null until first used.
    if (slot >= int(m_sites.size()))
        m_sites.resize(size_t(slot) + 1);
    auto& site = m_sites[size_t(slot)];
    if (!site)
        site = std::make_unique<Site>();
    return *site;
}

const SiteState& RunState::site(int slot) const {
    if (slot < 0 || slot >= int(m_sites.size()) || !m_sites[size_t(slot)])
        return NoState;
    return m_sites[size_t(slot)]->state;
}

// Places a bucket by its age. With `now` in minute 1000 and 60 minutes asked for, minute 1000 goes
// to index 59 and minute 941 to index 0; a bucket left from minute 940 has age 60 and is left out,
// so old buckets need no clearing.
QList<qint64> RunState::linesPerMinute(int slot, const QDateTime& now, int minutes) const {
    QList<qint64> counts(qMax(0, minutes), 0);
    const qint64 last = minuteOf(now);
    const auto add = [&](const Site& site) {
        for (const auto& [minute, lines] : site.minutes) {
            const qint64 age = last - minute;
            if (lines > 0 && age >= 0 && age < minutes)
                counts[minutes - 1 - age] += lines;
        }
    };
    if (slot < 0) {
        for (const auto& site : m_sites)
            if (site)
                add(*site);
    } else if (slot < int(m_sites.size()) && m_sites[size_t(slot)]) {
        add(*m_sites[size_t(slot)]);
    }
    return counts;
}

// Messages still gathered from before are dropped. Only the first visit is a new revision, so a
// look that changes nothing does not appear as a change.
void RunState::beginSite(int slot, const QString& name) {
    m_current = slot;
    m_messages.clear();
    Site& site = siteAt(slot);
    site.name = name;
    if (!site.state.visited) {
        site.state.visited = true;
        ++site.state.revision;
    }
}

void RunState::suspendSite() {
    // Leaves no site current, so the messages of the next site cannot mix with these.
    if (m_current >= 0)
        siteAt(std::exchange(m_current, -1)).setAside = std::exchange(m_messages, {});
}

void RunState::resumeSite(int slot) {
    m_current = slot;
    m_messages = std::exchange(siteAt(slot).setAside, {});
}

void RunState::failure(const QString& message) {
    m_messages.append(message);
}

void RunState::noteSourceHeld(bool held) {
    noteFlag(&SiteState::heldByWriter, held);
}

void RunState::noteSourceMissing(bool missing) {
    noteFlag(&SiteState::sourceMissing, missing);
}

void RunState::noteFlag(bool SiteState::*flag, bool value) {
    if (m_current < 0)
        return;
    SiteState& state = siteAt(m_current).state;
    // exchange returns the old value, so the revision grows only when the flag really flips.
    if (std::exchange(state.*flag, value) != value)
        ++state.revision;
}

void RunState::delivered(qint64 lines, const QDateTime& now, qint64 bytes) {
    if (m_current < 0 || lines <= 0)
        return;
    Site& site = siteAt(m_current);
    site.state.linesDelivered += lines;
    site.state.bytesConverted += qMax<qint64>(0, bytes);
    ++site.state.conversions;
    site.state.lastConversion = now;
    ++site.state.revision;
    const qint64 minute = minuteOf(now);
    // The buckets form a ring: minutes 1000 and 1060 both use index 40. A bucket still holding
    // another minute is reset first, or lines from an hour ago would be added to the new ones.
    auto& bucket = site.minutes[size_t(minute % ChartMinutes)];
    if (bucket.first != minute)
        bucket = {minute, 0};
    bucket.second += lines;
}

// No messages end a failing run, a new text starts one, and the same text continues it. The look
// is closed in each case, also when nothing is returned for the log.
QStringList RunState::finishSite(const QDateTime& now, qint64* suppressed) {
    QStringList out;
    if (suppressed)
        *suppressed = 0;
    if (m_current < 0)
        return out;
    Site& site = siteAt(std::exchange(m_current, -1));
    SiteState& state = site.state;
    const QStringList messages = std::exchange(m_messages, {});
    if (messages.isEmpty()) {
        if (!state.error.isEmpty()) {
            // Built before the reset below, since it reports how many looks in a row had failed.
            out.append(QStringLiteral("현장 \"%1\" 변환 재개 (직전 오류 %2회 연속)")
                           .arg(site.name)
                           .arg(state.errorRepeats));
            state.error.clear();
            state.errorRepeats = 0;
            ++state.revision;
        }
        return out;
    }
    const QString text = messages.join(QLatin1Char('\n'));
    ++state.revision;
    // Counts messages, while errorRepeats counts looks: a look with three messages adds 3 here and
    // 1 there.
    state.errors += messages.size();
    // The joined text is compared, so the same messages in another order count as a new error.
    if (text != state.error) {
        state.error = text;
        state.errorRepeats = 1;
        site.lastLogged = now;
        return messages;
    }
    ++state.errorRepeats;
    // An error logged at 12:00:00 is held back at 12:00:59 and written again at 12:01:00. If the
    // clock was set back, secsTo is negative; the last test then lets the line through instead of
    // staying silent until the clock catches up.
    if (site.lastLogged.isValid() && site.lastLogged.secsTo(now) < RepeatLogSeconds &&
        site.lastLogged <= now) {
        if (suppressed)
            *suppressed = messages.size();
        return out;
    }
    site.lastLogged = now;
    for (const QString& message : messages)
        out.append(QStringLiteral("%1 (%2회 반복)").arg(message).arg(state.errorRepeats));
    return out;
}

QList<QPair<qint64, qint64>> RunState::minuteCounts(int slot) const {
    QList<QPair<qint64, qint64>> counts;
    if (slot < 0 || slot >= int(m_sites.size()) || !m_sites[size_t(slot)])
        return counts;
    for (const auto& bucket : m_sites[size_t(slot)]->minutes)
        if (bucket.second > 0)
            counts.append(bucket);
    // Ring order is not time order: minute 1019 sits at index 59 and minute 1020 at index 0. Pairs
    // sort by their first member, the minute.
    std::sort(counts.begin(), counts.end());
    return counts;
}

void RunState::mirrorSite(int slot, const SiteState& state,
                          const QList<QPair<qint64, qint64>>& minutes) {
    if (slot < 0)
        return;
    Site& site = siteAt(slot);
    SiteState& mine = site.state;
    // The counters for bytes, conversions and errors are not compared: they are copied below, but
    // alone they make no new revision.
    const bool same = mine.lastConversion == state.lastConversion &&
                      mine.linesDelivered == state.linesDelivered && mine.error == state.error &&
                      mine.errorRepeats == state.errorRepeats &&
                      mine.heldByWriter == state.heldByWriter &&
                      mine.sourceMissing == state.sourceMissing && mine.visited == state.visited;
    // Saved before the assignment overwrites it: the revision here counts changes seen by this
    // copy, not those of the running one.
    const quint64 revision = mine.revision;
    mine = state;
    mine.revision = same ? revision : revision + 1;
    // Emptied first, so that minutes no longer reported disappear from the chart.
    site.minutes = {};
    for (const auto& [minute, lines] : minutes)
        if (minute >= 0 && lines > 0)
            site.minutes[size_t(minute % ChartMinutes)] = {minute, lines};
}

void RunState::keepSites(int count) {
    if (count >= 0 && count < int(m_sites.size()))
        m_sites.resize(size_t(count));
}

void RunState::removeSite(int slot) {
    if (slot >= 0 && slot < int(m_sites.size()))
        m_sites.erase(m_sites.begin() + slot);
}

void RunState::remapSites(const std::vector<int>& oldSlots) {
    std::vector<std::unique_ptr<Site>> sites(oldSlots.size());
    for (size_t i = 0; i < oldSlots.size(); ++i) {
        const int from = oldSlots[i];
        // A slot of -1 or out of range leaves a null entry, which siteAt fills on first use. The
        // state is moved, so an old slot named twice gives it to the first one only.
        if (from >= 0 && from < int(m_sites.size()))
            sites[i] = std::move(m_sites[size_t(from)]);
    }
    m_sites = std::move(sites);
}

void RunState::cycleDone(qint64 cycleNs, qint64 syncNs) {
    ++m_cycles;
    m_cycleTimes.add(cycleNs);
    m_syncTimes.add(syncNs);
}

void DurationHistogram::add(qint64 nanoseconds) {
    const double seconds = double(qMax<qint64>(0, nanoseconds)) / 1e9;
    size_t bucket = 0;
    // A duration equal to a bound stays in that bucket: 3 ms passes 0.001 and 0.0025 and stops at
    // 0.005, index 2. Above 5 s the loop runs off the bounds into the extra last bucket.
    while (bucket < Bounds.size() && seconds > Bounds[bucket])
        ++bucket;
    ++counts[bucket];
    ++count;
    sumSeconds += seconds;
}

// --- Progress ----------------------------------------------------------------------

QString RunState::progressFilePath() const {
    return m_folder + QStringLiteral("SourceProgress.dat");
}

// A source only seen gives 0 too, the same answer as an unknown one.
qint64 RunState::convertedBytes(const QByteArray& id) const {
    for (const auto& [source, bytes] : m_progress)
        if (source == id)
            return bytes;
    return 0;
}

int RunState::setConvertedBytes(const QByteArray& id, qint64 bytes) {
    qsizetype at = -1;
    for (qsizetype i = 0; i < m_progress.size(); ++i)
        if (m_progress[i].first == id)
            at = i;
    if (at < 0 && bytes <= 0) {
        m_names.remove(id);
        return 0; // nothing known, nothing to forget: no write at all
    }
    // An unchanged count needs no write, which spares replacing the file.
    if (at >= 0 && bytes > 0 && m_progress[at].second == bytes)
        return 0;
    auto entries = m_progress;
    // Taken out and appended at the end, so the list runs from the longest unchanged record to the
    // newest and trimming from the front drops the oldest.
    if (at >= 0)
        entries.remove(at);
    if (bytes > 0) {
        entries.append({id, bytes});
        while (entries.size() > MaxProgressEntries)
            entries.removeFirst();
    }
    const int rc = writeProgress(entries);
    if (rc == 0) {
        m_progress = std::move(entries);
        // The name goes only after the write succeeded; on failure the old record and its name
        // stay together.
        if (bytes <= 0)
            m_names.remove(id);
    }
    return rc;
}

int RunState::noteSeenSource(const QByteArray& id, const QString& path, qint64 size) {
    const auto entry = std::find_if(m_progress.cbegin(), m_progress.cend(),
                                    [&id](const auto& e) { return e.first == id; });
    const auto name = m_names.constFind(id);
    // Converted already (recorded with its name then), or seen under this name before.
    if (entry != m_progress.cend() &&
        (entry->second > 0 || (name != m_names.cend() && name->path == path)))
        return 0;
    // Must come before writeProgress, which takes the names from m_names.
    noteSourceName(id, path, size);
    auto entries = m_progress;
    // A source already listed with 0 bytes keeps its place; only its name line changes in the
    // file.
    if (entry == m_progress.cend()) {
        entries.append({id, 0});
        while (entries.size() > MaxProgressEntries)
            entries.removeFirst();
    }
    const int rc = writeProgress(entries);
    if (rc == 0)
        m_progress = std::move(entries);
    return rc;
}

int RunState::writeProgress(const QList<QPair<QByteArray, qint64>>& entries) const {
    QByteArray text;
    for (const auto& [source, count] : entries) {
        text += source + ' ' + QByteArray::number(count) + '\n';
        // Only names of listed sources are written, so a name noted for a source without an entry
        // stays in memory until that source is recorded.
        if (const auto name = m_names.constFind(source); name != m_names.cend())
            text += NameTag + source + ' ' + QByteArray::number(name->size) + ' ' +
                    name->path.toUtf8().toPercentEncoding("/") + '\n';
    }
    // Replaced in one step, so that a kill leaves the old state or the new one.
    return replaceFileContents(progressFilePath(), text);
}

void RunState::noteSourceName(const QByteArray& id, const QString& path, qint64 size) {
    if (m_names.size() > MaxProgressEntries && !m_names.contains(id))
        m_names.clear(); // names of files long gone: those recorded are written again
    m_names.insert(id, {path, size});
}

// Several identities can share one path, as when a new file took the name of a renamed one. They
// come in the order of m_progress, the latest recorded last.
QList<RunState::Named> RunState::sourcesNamed(const QString& path) const {
    QList<Named> out;
    for (const auto& [source, bytes] : m_progress)
        if (const auto name = m_names.constFind(source);
            name != m_names.cend() && name->path == path)
            out.append({source, bytes, name->size});
    return out;
}

// --- Sources without a lease ----------------------------------------------------------

bool RunState::quietLongEnough(const QByteArray& id, qint64 size, qint64 modified) {
    if (m_seen.size() > MaxProgressEntries && !m_seen.contains(id))
        m_seen.clear(); // files long gone: at worst a second look for the rest
    auto& entry = m_seen[id];
    if (!entry)
        entry = std::make_shared<Seen>();
    Seen& seen = *entry;
    const bool same = seen.size == size && seen.modified == modified && seen.since.isValid();
    // The timer is not restarted while nothing changes, so the wait counts from the first look
    // with these values. At 1000 ms, equal looks at 0, 400 and 1000 ms give false, false, true; a
    // change at 1200 ms starts over.
    if (same)
        return seen.since.elapsed() >= m_quietMs;
    seen.size = size;
    seen.modified = modified;
    seen.since.start();
    return false;
}

// Forgets earlier looks, so each source needs two new ones under the new time. With 0, a second
// look that finds the source unchanged is enough.
void RunState::setQuietTime(int milliseconds) {
    m_quietMs = milliseconds < 0 ? DefaultQuietMs : milliseconds;
    m_seen.clear();
}

} // namespace pq
