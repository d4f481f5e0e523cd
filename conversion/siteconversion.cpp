#include "siteconversion.h"

#include "bulkmemory.h"
#include "columncut.h"
#include "filelines.h"
#include "intreader.h"
#include "log/errorlog.h"
#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/syncbatch.h"
#include "rotation.h"
#include "sites/sitetable.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sched.h>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace pq {

namespace {

struct FileId {
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> fileId(const QString& path) {
    struct stat st {};
    if (path.isEmpty() || path.size() > MaxPathLength ||
        ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileId{quint64(st.st_dev), quint64(st.st_ino)};
}

void logProgressFailure(ConversionHost& host, const RunState& run, int rc) {
    if (rc != 0)
        host.logFailure(QStringLiteral("Cannot write file \"%1\". %2")
                            .arg(run.progressFilePath(), IoError::messageFor(rc)));
}

// Past this many new bytes the views let go of what they show before the read, so that the
// file is read into the buffers they leave (BufferReuse); a small read needs no such room
// and leaves them showing the last conversion while only part of a line came.
constexpr qint64 EarlyClearBytes = qint64(1) << 20;
// The lines looked at before the write are read this much at a time: a few hundred
// kilobytes stay in the processor's cache from the read to the look, where pieces of
// megabytes go out to memory and back.
constexpr qint64 LookBytes = qint64(256) << 10;

// Looks at every line from `pos` on, piece by piece, while `pos` is before `end()`: `read`
// takes the piece from `pos` into the text and answers where it ends. Answers the start of
// the piece with the first line that fails the cut, or of the one whose read failed; -1 when
// every line can be cut.
template <typename End, typename Read>
qint64 lookAtPieces(qint64 pos, const End& end, const Read& read, qint32 sensorStart,
                    qint32 sensorCount) {
    QByteArray text;
    while (pos < end()) {
        qint64 next = 0;
        try {
            next = read(pos, text);
        } catch (...) {
            return pos;
        }
        if (checkTextCut(text, sensorStart, sensorCount).failedLine >= 0)
            return pos;
        pos = next;
    }
    return -1;
}

// Where the piece from `pos` stops: at `end`, or sooner where a result file's lines end
// (`stops`, -1 for none), so that each piece is one that a file holds or lacks whole.
qint64 stopBefore(qint64 end, std::span<const qint64> stops, qint64 pos) {
    for (const qint64 f : stops)
        if (f > pos)
            end = std::min(end, f);
    return end;
}

// The bytes the result files take of `result` (resultFileBytes), and whether they are the
// result's own (already in the code page): told before they are copied elsewhere.
std::pair<std::shared_ptr<const QByteArray>, bool> fileBytesOf(const LineStore& result) {
    auto bytes = std::make_shared<const QByteArray>(resultFileBytes(result));
    const bool own = bytes->constData() == result.bytes().constData();
    return {std::move(bytes), own};
}

// The end of the first result file that took the block just written, where the next block
// goes; 0 when none did.
qint64 endOfWritten(const QString (&paths)[2], const qint64 (&from)[2], const bool (&saved)[2]) {
    for (int i = 0; i < 2; ++i) {
        struct stat st {};
        if (from[i] >= 0 && saved[i] && !paths[i].isEmpty() &&
            ::stat(QFile::encodeName(paths[i]).constData(), &st) == 0)
            return qint64(st.st_size);
    }
    return 0;
}

// The cores this process may run on (a service pinned to some, a container's set), which
// the machine's count alone does not tell.
int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return int(std::max(1U, std::thread::hardware_concurrency()));
}

// Looks at every line of [from, end()) of a source in bytes before the first piece is
// written, on up to eight threads beside each other when there are enough lines: the range
// is split at line starts, and its last part is read on this thread as the pieces are (the
// only part that may meet a writer's half-written last line). Answers where the look stopped
// first in the file's order (the piece to look at again on this thread, which then tells
// the cut's error or the read's), or end() when every line can be cut; `from` when the
// lines are too few to share out.
qint64 lookBeside(SourceFile& source, qint64 from, qint32 sensorStart, qint32 sensorCount) {
    const qint64 most = std::min(LookBytes, sourcePieceBytes());
    const qint64 end = source.end();
    const int threads = std::clamp(usableCores(), 1, 8);
    if (threads < 2 || end - from < qint64(threads) * 8 * most)
        return from;
    std::vector<qint64> bounds{from};
    for (int i = 1; i < threads; ++i)
        bounds.push_back(
            std::max(bounds.back(), source.lineStartFrom(from + (end - from) / threads * i, end)));
    std::vector<qint64> stopped(size_t(threads), -1);
    // Part i of those before the last, read only, [bounds[i], bounds[i + 1]).
    const auto lookAtPart = [&](size_t i) {
        const qint64 stop = bounds[i + 1];
        stopped[i] = lookAtPieces(
            bounds[i], [stop] { return stop; },
            [&source, stop, most](qint64 pos, QByteArray& text) {
                return source.lookText(pos, stop, most, text);
            },
            sensorStart, sensorCount);
    };
    // A part whose thread could not be had (an address space near its limit) is looked at
    // here, after the last.
    std::vector<size_t> here;
    {
        std::vector<std::jthread> workers;
        workers.reserve(bounds.size());
        for (size_t i = 0; i + 1 < bounds.size(); ++i) {
            try {
                workers.emplace_back(lookAtPart, i);
            } catch (const std::system_error&) {
                here.push_back(i);
            }
        }
        // The last part as the pieces are read, to the end as it stands at each piece.
        stopped.back() = lookAtPieces(
            bounds.back(), [&source] { return source.end(); },
            [&source, most](qint64 pos, QByteArray& text) {
                qint64 pieceEnd = 0;
                source.pieceText(pos, source.end(), &pieceEnd, text, most);
                return pieceEnd;
            },
            sensorStart, sensorCount);
        for (const size_t i : here)
            lookAtPart(i);
    }
    for (const qint64 pos : stopped)
        if (pos >= 0)
            return pos;
    return source.end();
}

// A piece read, cut, and made into the bytes its result files receive.
struct MadePiece {
    SharedLines lines;
    SharedLines result;
    CutCheck check;
    std::shared_ptr<const QByteArray> bytes; // none where the cut failed
    bool bytesAreResult = false; // the bytes are the result's own (in the code page already)
    qint64 begin = 0;
    qint64 end = 0;
    bool last = false; // no piece follows: the source ends here (as its read found it)
};

// Makes the pieces after the first, in the file's order, on threads of their own while the
// converting thread writes the piece before. A piece starts where the one before ends: where
// that end can be told without reading the piece (its last LF, among its last pages), the
// next piece is taken at once and the two are read beside each other; otherwise (the last
// piece, which may meet a writer's half-written line, a piece that reaches a file's stop or
// has no LF among its last pages, and text in UTF-16) the piece is read alone and its read
// tells where it ends. At most one piece per thread is made or under way that the converting
// thread has not taken, so memory stays a few pieces. The threads serve the whole conversion.
//
// Once told where the first piece's bytes go in the result file (writesFrom), each piece's
// bytes are placed, in the file's order, for where they follow the pieces before, so that
// their direct write needs no copy on the converting thread, which the disk would wait for.
class PieceQueue {
public:
    // Where the piece from `pos` ends, found without reading it; -1: found by its read.
    using Bound = std::function<qint64(qint64 pos)>;
    // Reads the piece [pos, end) (lines, begin, end, last), or with `end` -1 the piece from
    // `pos`, alone on the source then.
    using Read = std::function<MadePiece(qint64 pos, qint64 end)>;
    // Cuts a piece read and makes its bytes; touches nothing but the piece.
    using Cut = std::function<void(MadePiece&)>;

    // Throws std::system_error when not even one thread can be had.
    PieceQueue(qint64 from, Bound bound, Read read, Cut cut, int threads)
        : m_bound(std::move(bound)), m_read(std::move(read)), m_cut(std::move(cut)),
          m_blocks(DirectBlocks::make()), m_next(from) {
        m_threads.reserve(size_t(std::max(threads, 1)));
        for (int i = 0; i < std::max(threads, 1); ++i) {
            try {
                m_threads.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                if (m_threads.empty())
                    throw;
                break; // fewer threads, the same pieces
            }
        }
        {
            const std::lock_guard lock(m_mutex);
            m_ahead = m_threads.size();
        }
        m_changed.notify_all();
    }
    // The result file takes the bytes of the first piece from byte `at` on (a guess: a
    // piece that lands elsewhere is written all the same, through a copy).
    void writesFrom(qint64 at) {
        {
            const std::lock_guard lock(m_mutex);
            m_placeAt = at;
        }
        m_changed.notify_all();
    }

    // Waits for the pieces under way.
    ~PieceQueue() {
        {
            const std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        for (std::thread& t : m_threads)
            t.join();
    }
    PieceQueue(const PieceQueue&) = delete;
    PieceQueue& operator=(const PieceQueue&) = delete;

    // The next piece in the file's order, once made (never asked for past the last one);
    // what stopped its making is thrown here.
    MadePiece take() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_made.contains(m_taken); });
        auto node = m_made.extract(m_taken++);
        lock.unlock();
        m_changed.notify_all(); // room for one more piece
        if (node.mapped().error)
            std::rethrow_exception(node.mapped().error);
        return std::move(node.mapped().piece);
    }

private:
    struct Made {
        MadePiece piece;
        std::exception_ptr error;
    };

    void serve() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] {
                return m_quit || (!m_alone && !m_done && m_begun - m_taken < m_ahead);
            });
            if (m_quit)
                return;
            const quint64 index = m_begun++;
            const qint64 pos = m_next;
            Made made;
            qint64 end = -1;
            try {
                end = m_bound(pos);
            } catch (...) {
                made.error = std::current_exception();
            }
            if (made.error) {
                m_done = true;
                m_made.emplace(index, std::move(made));
                m_changed.notify_all();
                continue;
            }
            if (end > pos) {
                m_next = end; // the next piece may be taken beside this one
                ++m_readers;
                m_changed.notify_all();
            } else {
                end = -1;
                m_alone = true;
                m_changed.wait(lock, [this] { return m_readers == 0; });
            }
            lock.unlock();
            try {
                made.piece = m_read(pos, end);
                // The end was the bound: a read that ended elsewhere would leave a gap.
                if (end >= 0 && made.piece.end != end)
                    throw Error(QStringLiteral("Failed to Load Stream"));
            } catch (...) {
                made.error = std::current_exception();
            }
            lock.lock();
            if (end >= 0) {
                --m_readers;
            } else {
                m_alone = false;
                // A read that took nothing ends the pieces too, here and for the converting
                // thread.
                if (!made.error && made.piece.end <= pos)
                    made.piece.last = true;
                m_next = made.piece.end;
            }
            // An error ends the pieces: the converting thread stops at it.
            if (made.error || made.piece.last)
                m_done = true;
            m_changed.notify_all(); // the next piece may be taken
            if (!made.error && !m_quit) {
                lock.unlock();
                try {
                    m_cut(made.piece);
                } catch (...) {
                    made.error = std::current_exception();
                }
                lock.lock();
            }
            // Where its bytes go follows from those before it: the pieces are placed in order.
            m_changed.wait(lock, [&] { return m_quit || (m_placed == index && m_placeAt >= 0); });
            if (m_quit)
                return;
            const qint64 at = m_placeAt;
            const bool placing = !made.error && made.piece.bytes;
            if (placing)
                m_placeAt += made.piece.bytes->size();
            ++m_placed;
            m_changed.notify_all(); // the next piece's place is known
            if (placing) {
                lock.unlock();
                try {
                    made.piece.bytes = m_blocks->place(made.piece.bytes, at);
                } catch (const std::bad_alloc&) {
                    // Written from where they are, through a copy.
                }
                lock.lock();
            }
            m_made.emplace(index, std::move(made));
            m_changed.notify_all();
        }
    }

    const Bound m_bound;
    const Read m_read;
    const Cut m_cut;
    const std::shared_ptr<DirectBlocks> m_blocks;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_next;
    int m_readers = 0;    // pieces read beside each other now
    bool m_alone = false; // a piece is read alone, or waits to be
    bool m_done = false;
    bool m_quit = false;
    quint64 m_begun = 0;
    quint64 m_taken = 0;
    quint64 m_placed = 0;  // pieces whose place is told, the first ones in the file's order
    qint64 m_placeAt = -1; // where the next piece's bytes go; -1: not known yet
    size_t m_ahead = 0;    // pieces made or under way, not yet taken: none until the threads are
    std::map<quint64, Made> m_made;
    std::vector<std::thread> m_threads; // last: started once the rest is in place
};

class Conversion {
public:
    Conversion(const InfoSet& slot, ConversionHost& host, RunState& run, SourcePath path,
               Trigger trigger, SyncBatch& batch)
        : m_slot(slot), m_host(host), m_run(run), m_path(path),
          m_automatic(trigger == Trigger::Automatic), m_batch(batch) {}

    // Converts the lines of `source` from byte `from` on (0: all), up to what may be taken,
    // and, when `mayDelete`, deletes the source when the site asks for it and nothing is lost
    // by it. What follows a write waits until the batch has synced the result files; `done`
    // runs last, at once or after that.
    void run(const std::shared_ptr<SourceFile>& source, qint64 from, bool wholeLinesOnly,
             bool mayDelete, bool orphan, const std::function<void()>& done);

private:
    bool writeAll(SourceFile& source);
    // After the result files took the lines: the source recorded as converted, or deleted.
    void settle(SourceFile& source, bool deleting, bool orphan);
    // Forgets a source that is gone: its identity may come back with another file, which
    // must start from byte 0.
    void forget(const SourceFile& source);

    const InfoSet& m_slot;
    ConversionHost& m_host;
    RunState& m_run;
    SourcePath m_path;
    bool m_automatic;
    SyncBatch& m_batch;
};

void Conversion::forget(const SourceFile& source) {
    forgetSource(m_slot, m_host, m_run, source.identity(), source.bornKnown());
}

void Conversion::run(const std::shared_ptr<SourceFile>& sourceFile, qint64 from,
                     bool wholeLinesOnly, bool mayDelete, bool orphan,
                     const std::function<void()>& done) {
    SourceFile& source = *sourceFile;
    // The views are emptied once, at the first point that replaces what they show. By hand,
    // or with much to read, that is before reading: they let go of their stores first, so
    // that the file is read into the buffers those leave (BufferReuse).
    bool viewsCleared = false;
    const auto clearViews = [&] {
        if (!std::exchange(viewsCleared, true))
            m_host.clearViews();
    };
    if (!m_automatic || source.size() - from >= EarlyClearBytes)
        clearViews();
    try {
        source.read(from, wholeLinesOnly, m_path);
    } catch (const SourceRefused& refused) {
        // Not read at all, so nothing is lost: say why and go on with the next site.
        clearViews();
        m_host.logFailure(refused.message());
        done();
        return;
    } catch (const Error&) {
        clearViews();
        throw;
    }
    const bool deleting = m_slot.DelStaut != 0 && mayDelete;

    // Nothing new since the last conversion (or only the start of a line): the views keep
    // what they show and nothing is written; a source converted whole may go now.
    if (m_automatic && source.end() == source.start() &&
        (source.start() > 0 || source.size() > 0)) {
        if (orphan)
            forget(source);
        else if (deleting && source.start() > 0 && source.end() == source.size() &&
                 source.deleteIfUnchanged() == 0)
            forget(source);
        else if (m_run.convertedBytes(source.identity()) == 0)
            // Only the start of a line so far: were the file renamed away before its next
            // look, a restart in between would not know it.
            logProgressFailure(m_host, m_run,
                               m_run.noteSeenSource(source.identity(),
                                                    FieldToText(m_slot.ChangFile), source.size()));
        done();
        return;
    }

    clearViews();
    if (!writeAll(source)) {
        done(); // the source stays; the result file that missed the lines gets them later
        return;
    }
    // The source is recorded or deleted only once both result files are on disk.
    source.dropLines();
    m_batch.then([self = *this, sourceFile, deleting, orphan, done](bool onDisk) mutable {
        if (onDisk)
            self.settle(*sourceFile, deleting, orphan);
        done();
    });
}

void Conversion::settle(SourceFile& source, bool deleting, bool orphan) {
    if (orphan) {
        forget(source); // the file has no name left: once converted, it is done
        return;
    }
    // A kept source, or one whose last line is not whole yet, is converted on later from
    // where this conversion ended. A conversion by hand records nothing: the notes on the
    // result files tell the automatic run what it delivered, and the record (two syncs of
    // a small file) is not paid for every click.
    const auto keep = [&] {
        if (m_automatic)
            logProgressFailure(m_host, m_run,
                               m_run.setConvertedBytes(source.identity(), source.end()));
    };
    if (!deleting || source.end() < source.size()) {
        keep();
        return;
    }
    if (const int rc = source.deleteIfUnchanged(); rc != 0) {
        // Kept, so its next conversion starts after the bytes converted now.
        keep();
        // A writer came back meanwhile: in the automatic run that is the ordinary course of a
        // logger's day, no error; its lines are converted on at the next tick.
        if (m_automatic && rc == code::SharingViolation) {
            m_run.noteSourceHeld(true);
            return;
        }
        m_host.logFailure(QStringLiteral("Cannot delete file \"%1\". %2")
                              .arg(FieldToText(m_slot.ChangFile), systemMessage(rc)));
        return;
    }
    forget(source);
}

// Cuts the lines of [start(), end()) piece by piece and appends each piece to each named
// result file that does not hold it yet, as a block of its own with its note: a conversion
// cut short goes on from the last piece both files hold. Every line is looked at before the
// first piece is written, so a line that fails the cut leaves the files as they were (the
// views then show the piece it is in). True when every named file holds all the lines (and
// at least one file is named).
bool Conversion::writeAll(SourceFile& source) {
    const QByteArray& id = source.identity();
    const qint64 start = source.start();
    const qint32 sensorCount = readIntegerOr(FieldToText(m_slot.SensorCount), 1);
    const qint32 sensorStart = readIntegerOr(FieldToText(m_slot.SensorStart), 0);
    const QString paths[2] = {FieldToText(m_slot.SaveFile1), FieldToText(m_slot.SaveFile2)};
    // Where each result file stands: -1 for none to write, else the byte of the source from
    // which on it lacks the lines.
    qint64 from[2] = {-1, -1};
    bool named = false;
    for (int i = 0; i < 2; ++i) {
        const QString& path = paths[i];
        if (path.isEmpty())
            continue;
        named = true;
        // The same file under a second name (a link, "." in the path) is written once.
        if (i == 1 && !paths[0].isEmpty()) {
            const std::optional<FileId> second = fileId(path);
            if (second && second == fileId(paths[0]))
                continue;
        }
        from[i] = start;
        if (m_automatic) {
            // What this file received of a conversion that a kill cut short is not written
            // again. A note that reaches past the end of the file is of a text the file no
            // longer holds (emptied and written again).
            const BlockNote note = lastBlockNote(path);
            if (note.source == id && note.end > start && note.end <= source.size())
                from[i] = std::min(note.end, source.end());
        }
    }
    const auto stopAfter = [&](qint64 pos) { return stopBefore(source.end(), from, pos); };
    qint64 first = source.end();
    for (const qint64 f : from)
        if (f >= 0)
            first = std::min(first, f);
    if (!named)
        first = start; // nothing to write; the lines are cut and shown all the same

    // The first piece is cut once, and kept for its write; the others are looked at first,
    // every line as the cut would take it but without making result lines, and cut as they
    // are written.
    qint64 pieceBegin = 0;
    qint64 pieceEnd = 0;
    SharedLines lines = source.piece(first, stopAfter(first), &pieceEnd, m_path, &pieceBegin);
    const qint64 firstEnd = pieceEnd;
    // A line that fails the cut shows the piece and throws.
    const auto cutOrThrow = [&](const SharedLines& piece, const SharedLines& cutResult,
                                const CutCheck& check) {
        if (check.failedLine >= 0) {
            m_host.showSource(piece);
            m_host.showResult(cutResult);
            throw ListIndexError(check.missingField); // nothing written, nothing deleted
        }
        return cutResult;
    };
    // The result of a piece.
    const auto cut = [&](const SharedLines& piece) {
        CutOutcome outcome = cutLines(*piece, sensorStart, sensorCount);
        return cutOrThrow(piece, std::make_shared<const LineStore>(std::move(outcome.result)),
                          {outcome.failedLine, outcome.missingField});
    };
    SharedLines result = cut(lines);
    if (firstEnd < source.end()) {
        qint64 lookFrom = firstEnd;
        if (named && source.textInBytes())
            lookFrom = lookBeside(source, firstEnd, sensorStart, sensorCount);
        QByteArray text; // one buffer for every piece looked at
        qint64 last = firstEnd;
        for (qint64 pos = lookFrom; pos < source.end(); pos = pieceEnd) {
            last = pos;
            CutCheck check;
            if (source.textInBytes()) {
                // Where nothing is written, the last piece is shown: looked at as pieces.
                source.pieceText(pos, stopAfter(pos), &pieceEnd, text,
                                 named ? LookBytes : sourcePieceBytes());
                check = checkTextCut(text, sensorStart, sensorCount);
            } else {
                check = checkCut(*source.piece(pos, stopAfter(pos), &pieceEnd, m_path), sensorStart,
                                 sensorCount);
            }
            // The cut itself tells the error and fills the views with the piece. (Were the
            // check ever to find a line the cut takes, the cut has the last word.)
            if (check.failedLine >= 0) {
                text.clear();
                cut(source.piece(pos, stopAfter(pos), &pieceEnd, m_path));
            }
        }
        pieceEnd = firstEnd;
        if (!named) {
            // Nothing to write: the views show the last piece, as a written one would be.
            lines.reset();
            result.reset();
            lines = source.piece(last, stopAfter(last), &pieceEnd, m_path, &pieceBegin);
            result = cut(lines);
        }
    }
    // A source of several pieces is shown from the files, never held: the source through a
    // descriptor of the views' own (a deleted source stays readable through it), the result
    // from result file 1 where its blocks went.
    const bool paged = named && firstEnd < source.end();
    std::shared_ptr<FileLines> sourceView;
    std::shared_ptr<FileLines> resultView;
    if (paged) {
        if (const int fd = source.openForViewing(); fd >= 0)
            sourceView = std::make_shared<FileLines>(fd, source.head());
    }

    // While a piece is written, the next ones are read, cut and made into the files' bytes on
    // threads of their own. The threads end a piece where a file's lines end as the files
    // stood when they began (a file later found to be the other under a second name is
    // written once all the same).
    const auto stopFor = [&source, stops = std::to_array(from)](qint64 pos) {
        return stopBefore(source.end(), stops, pos);
    };
    const auto boundOf = [&source, stopFor](qint64 pos) {
        return source.pieceEndAt(pos, stopFor(pos));
    };
    const auto readPiece = [&source, stopFor, path = m_path](qint64 pos, qint64 end) {
        MadePiece made;
        if (end >= 0) {
            made.lines = source.pieceTo(pos, end, &made.end, path, &made.begin);
        } else {
            made.lines = source.piece(pos, stopFor(pos), &made.end, path, &made.begin);
            made.last = made.end >= source.end();
        }
        return made;
    };
    const auto cutPiece = [sensorStart, sensorCount](MadePiece& made) {
        CutOutcome outcome = cutLines(*made.lines, sensorStart, sensorCount);
        made.check = {outcome.failedLine, outcome.missingField};
        made.result = std::make_shared<const LineStore>(std::move(outcome.result));
        if (made.check.failedLine < 0)
            std::tie(made.bytes, made.bytesAreResult) = fileBytesOf(*made.result);
    };
    std::optional<PieceQueue> ahead; // its pieces waited for whenever this function is left
    bool makeHere = false;
    bool lastPiece = firstEnd >= source.end();

    bool saved[2] = {true, true};
    bool sameChecked = false;
    for (qint64 pos = first;; pos = pieceEnd) {
        std::shared_ptr<const QByteArray> bytes; // made once, for both files
        bool bytesAreResult = false;
        if (pos > first) {
            lines.reset();
            result.reset();
            MadePiece made;
            if (ahead) {
                made = ahead->take();
            } else {
                made = readPiece(pos, -1);
                cutPiece(made);
            }
            lines = std::move(made.lines);
            pieceBegin = made.begin;
            pieceEnd = made.end;
            lastPiece = made.last;
            result = cutOrThrow(lines, made.result, made.check);
            bytes = std::move(made.bytes);
            bytesAreResult = made.bytesAreResult;
        }
        if (paged && !lastPiece && !ahead && !makeHere) {
            try {
                ahead.emplace(pieceEnd, boundOf, readPiece, cutPiece,
                              std::clamp(usableCores(), 1, 2));
            } catch (const std::system_error&) {
                makeHere = true; // no thread to be had: each piece is made when it is written
            }
        }
        if (!paged) {
            m_host.showSource(lines);
            m_host.showResult(result);
        } else if (sourceView) {
            sourceView->addPiece(pieceBegin, pieceEnd, *lines, source.spansAreOffsets(*lines));
        }
        for (int i = 0; i < 2; ++i) {
            if (paths[i].isEmpty()) {
                if (pos == first)
                    m_host.FileSave(paths[i], {result, {}, {}}); // writes nothing
                continue;
            }
            // A file that holds this piece already, or missed one before (its lines come at
            // a later tick, all of them in order).
            if (from[i] < 0 || !saved[i] || from[i] > pos ||
                (from[i] > start && from[i] >= pieceEnd))
                continue;
            // The same file under a second name (a link, "." in the path) is written once;
            // told once the first name was written, which may have made the file.
            if (i == 1 && !std::exchange(sameChecked, true) && !paths[0].isEmpty()) {
                const std::optional<FileId> second = fileId(paths[1]);
                if (second && second == fileId(paths[0])) {
                    from[1] = -1;
                    continue;
                }
            }
            if (!bytes)
                std::tie(bytes, bytesAreResult) = fileBytesOf(*result);
            saved[i] = m_host.FileSave(
                paths[i],
                {result, {id, pos, pieceEnd, i}, bytes, &m_batch, /*follows*/ pos > from[i]});
            if (i == 0 && saved[0] && paged) {
                if (!resultView) {
                    const int fd =
                        ::open(QFile::encodeName(paths[0]).constData(), O_RDONLY | O_CLOEXEC);
                    if (fd >= 0)
                        resultView = std::make_shared<FileLines>(fd, QByteArray());
                }
                // The block just appended ends the file. Its lines are the result's own bytes
                // where the result was already in the code page.
                if (const qint64 size = resultView ? resultView->fileSize() : -1; size >= 0)
                    resultView->addPiece(size - bytes->size(), size, *result, bytesAreResult);
            }
        }
        // The pieces after the first follow it in the file that took it.
        if (pos == first && ahead)
            ahead->writesFrom(endOfWritten(paths, from, saved));
        const bool writing = (from[0] >= 0 && saved[0]) || (from[1] >= 0 && saved[1]);
        if (lastPiece || !writing || !named)
            break;
    }
    if (paged) {
        m_host.showSource(sourceView ? std::make_shared<const LineStore>(std::move(sourceView))
                                     : lines);
        m_host.showResult(resultView ? std::make_shared<const LineStore>(std::move(resultView))
                                     : result);
    }
    return named && saved[0] && saved[1];
}

// The deleted source held since the site's last conversion: dropped when no writer came,
// converted on from where it was once the writer that came has closed it.
void convertHeld(const QString& sourcePath, const InfoSet& slot, ConversionHost& host,
                 RunState& run, SourcePath path, SyncBatch& batch) {
    auto& heldSources = run.heldSources();
    const auto it = heldSources.find(sourcePath);
    if (it == heldSources.end())
        return;
    RunState::Held& held = it->second;
    if (!held.writerIn) {
        if (!held.file->writerWaiting()) {
            heldSources.erase(it); // nobody came: nothing can reach the file any more
            return;
        }
        held.writerIn = true;
        held.file->releaseLease();
    }
    if (!held.file->retakeLease())
        return; // still being written; its lines wait
    const RunState::Held done = std::move(held);
    heldSources.erase(it);
    Conversion(slot, host, run, path, Trigger::Automatic, batch)
        .run(done.file, done.converted, false, /*mayDelete*/ false, /*orphan*/ true, [] {});
}

// After the conversion: a deleted source is held until the next conversion; a writer that
// comes meanwhile goes on at once (the lease is given back when it asks), into the file
// still held here.
void holdIfDeleted(RunState& run, const QString& sourcePath, std::shared_ptr<SourceFile> source) {
    if (!source->deleted())
        return;
    source->dropLines();
    const qint64 converted = source->end();
    const bool writerIn = source->orphaned();
    if (writerIn)
        source->releaseLease();
    run.heldSources()[sourcePath] = RunState::Held{std::move(source), converted, writerIn};
}

// The file at a source's name waits while an old file of the name gives lines: kept as the
// name's file, so that a rename while it waits makes it an old file read after those before
// it, and recorded as seen there, so that a restart looks for it too.
void noteWaiting(ConversionHost& host, RunState& run, const QString& sourcePath) {
    try {
        const SourceFile file(sourcePath, SourceFile::OpenOnly{true});
        std::unique_ptr<KeptFile>& current = run.rotations().at(sourcePath).current;
        if (!current || current->identity() != file.identity())
            current = KeptFile::of(file, sourcePath);
        logProgressFailure(host, run, run.noteSeenSource(file.identity(), sourcePath, file.size()));
    } catch (const Error&) {
        // None there yet, or held with the sharing lock: its turn tells.
    }
}

void convertInto(const InfoSet& slot, ConversionHost& host, RunState& run, SourcePath path,
                 Trigger trigger, SyncBatch& batch) {
    const BufferReuse reuse;
    const QString sourcePath = FieldToText(slot.ChangFile);
    // A source an earlier site of this cycle holds is that site's: once synced, it is
    // converted or gone, as it would have been had that site synced at once.
    if (!sourcePath.isEmpty() && !batch.claim(sourcePath))
        return;
    if (!sourcePath.isEmpty())
        convertHeld(sourcePath, slot, host, run, path, batch);
    const bool automatic = trigger == Trigger::Automatic;
    // A file read under the name that is renamed away is read on to its end first; while it
    // gives lines, the file now at the name waits.
    if (automatic && !sourcePath.isEmpty() &&
        followRenamedSources(slot, host, run, sourcePath,
                             [&](const std::shared_ptr<SourceFile>& file, qint64 from,
                                 bool wholeLinesOnly, const std::function<void()>& done) {
                                 Conversion(slot, host, run, path, trigger, batch)
                                     .run(file, from, wholeLinesOnly, /*mayDelete*/ false,
                                          /*orphan*/ false, done);
                             })) {
        noteWaiting(host, run, sourcePath);
        return;
    }
    if (sourcePath.isEmpty() || !fileExists(sourcePath)) {
        run.noteSourceMissing(true);
        run.noteSourceHeld(false);
        return;
    }
    run.noteSourceMissing(false);

    // Held open, with its lock and lease, until the end: the file deleted is the file read.
    // The automatic run opens a file that a writer holds as well, and takes its whole lines.
    std::shared_ptr<SourceFile> source;
    try {
        source = std::make_shared<SourceFile>(sourcePath, SourceFile::OpenOnly{automatic});
    } catch (const SourceRefused& refused) {
        // A FIFO, a device or a socket: never read, so nothing is lost; said, and the next
        // site goes on.
        host.clearViews();
        host.logFailure(refused.message());
        return;
    } catch (const SourceBusy&) {
        // A writer that takes the sharing lock holds the file.
        run.noteSourceHeld(true);
        host.clearViews();
        throw;
    } catch (const Error&) {
        // Gone between the look and the open (a rotation renamed it away that moment): a
        // missing source, as at the look, not a failure.
        if (automatic && !fileExists(sourcePath)) {
            run.noteSourceMissing(true);
            run.noteSourceHeld(false);
            return;
        }
        host.clearViews();
        throw;
    }
    run.noteSourceHeld(source->writerPresent());
    qint64 from = 0;
    bool mayDelete = true;
    if (automatic) {
        from = run.convertedBytes(source->identity());
        if (from > source->size()) {
            // Emptied or shortened (a rotation that copies and cuts): a new text in the same
            // file. What was written between the copy and the cut may not have been seen.
            logError(shortenedSourceMessage(sourcePath, from, source->size()));
            from = 0;
        }
        run.noteSourceName(source->identity(), sourcePath, source->size());
        // Deleted only when no process can be writing it: a lease says so; where none can
        // be had, a file that stayed the same for the quiet time is taken as finished.
        mayDelete = source->leased() ||
                    (!source->writerPresent() &&
                     run.quietLongEnough(source->identity(), source->size(), source->modified()));
    }
    // The automatic run takes whole lines only, unless it deletes a file that no process
    // may write meanwhile: then the last line counts as it stands, as it always did.
    const bool wholeLinesOnly = automatic && (!source->leased() || slot.DelStaut == 0);
    Conversion(slot, host, run, path, trigger, batch)
        .run(source, from, wholeLinesOnly, mayDelete, false,
             [&slot, &host, &run, sourcePath, source, automatic] {
                 if (automatic)
                     keepReadSource(slot, host, run, sourcePath, *source);
                 holdIfDeleted(run, sourcePath, source);
             });
}

} // namespace

void forgetSource(const InfoSet& slot, ConversionHost& host, RunState& run, const QByteArray& id,
                  bool bornKnown) {
    logProgressFailure(host, run, run.setConvertedBytes(id, 0));
    // With a birth time in it, the identity never comes back: the result files' notes may
    // stay, which spares two attribute changes per file that its next sync writes.
    if (bornKnown)
        return;
    forgetBlockNote(FieldToText(slot.SaveFile1), id);
    forgetBlockNote(FieldToText(slot.SaveFile2), id);
}

void convertSite(const InfoSet& slot, ConversionHost& host, RunState& run, SourcePath path,
                 Trigger trigger, SyncBatch* cycle) {
    if (cycle != nullptr) {
        convertInto(slot, host, run, path, trigger, *cycle);
        return;
    }
    // Without the cycle's batch, the conversion's files are synced before it returns, also
    // when it ends with an error after writing.
    SyncBatch own;
    const auto finish = [&] { own.finish(0, [&](const QString& line) { host.logFailure(line); }); };
    try {
        convertInto(slot, host, run, path, trigger, own);
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

} // namespace pq
