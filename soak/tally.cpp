/*
 * Reconciles what the loggers fed to a site with what arrived in its two result files. countSite()
 * merges the ledgers into one table of fed numbers per writer, then reads each result file against
 * it, counting copies by number and setting apart lines that match nothing fed. A pass over the
 * table then turns those copies into found, lost and doubled.
 */
#include "tally.h"

#include "records.h"

#include "support/files.h"

#include <QHash>

#include <vector>

namespace pq::soak {

namespace {

// Calls `take` for every line of `bytes`, without its CR LF (or LF). A last line without
// a line break is a line too.
template <typename Take> void forEachLine(const QByteArray& bytes, Take take) {
    qsizetype start = 0;
    while (start < bytes.size()) {
        // With `a`, CR, LF, `b`, the first turn finds end 2 and next 3 and hands over `a`; the
        // second finds no break and hands over `b`.
        qsizetype end = bytes.indexOf('\n', start);
        const qsizetype next = end < 0 ? bytes.size() : end + 1;
        if (end < 0)
            end = bytes.size();
        QByteArrayView line(bytes.constData() + start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        take(line);
        start = next;
    }
}

// One logger's ledger, and how often each of its lines turned up in a result file.
struct Fed {
    std::vector<char> fed; // by line number
    std::vector<quint32> seen;
};

} // namespace

Ledger readLedger(const QString& path) {
    Ledger ledger;
    forEachLine(test::readFile(path), [&](QByteArrayView line) {
        const qsizetype space = line.indexOf(' ');
        if (space < 0)
            return;
        bool ok1 = false;
        bool ok2 = false;
        const qint64 time = line.sliced(space + 1).toLongLong(&ok2);
        if (line.first(space) == "closed") {
            if (ok2)
                ledger.closed = time;
            return;
        }
        const qint64 seq = line.first(space).toLongLong(&ok1);
        // The upper bound keeps a damaged number from making the vector huge; a negative time
        // would read as never fed.
        if (!ok1 || !ok2 || seq < 0 || seq > 100000000 || time < 0)
            return;
        // Numbers skipped over are filled with -1: a first entry for 3 gives size 4, with 0 to 2
        // marked as never fed.
        if (qsizetype(ledger.written.size()) <= seq)
            ledger.written.resize(size_t(seq) + 1, -1);
        // Has to come before the time is stored: a repeated number replaces the time but is
        // counted once.
        ledger.fed += ledger.written[size_t(seq)] < 0;
        ledger.written[size_t(seq)] = time;
    });
    return ledger;
}

SiteCount countSite(const SiteFeed& feed) {
    SiteCount count;
    QHash<int, Fed> byWriter;
    for (qsizetype w = 0; w < feed.writers.size(); ++w) {
        // Ledgers that name the same writer share one entry, and a number in both counts once.
        Fed& f = byWriter[feed.writers[w]];
        const Ledger ledger = readLedger(feed.ledgers[w]);
        if (f.fed.size() < ledger.written.size())
            f.fed.resize(ledger.written.size(), 0);
        for (size_t seq = 0; seq < ledger.written.size(); ++seq) {
            if (ledger.written[seq] < 0)
                continue;
            count.fed += f.fed[seq] == 0;
            f.fed[seq] = 1;
        }
    }
    QByteArray first;
    for (int n = 0; n < 2; ++n) {
        for (Fed& f : byWriter)
            f.seen.assign(f.fed.size(), 0);
        FileCount& file = count.files[n];
        const QByteArray bytes = test::readFile(feed.results[n]);
        forEachLine(bytes, [&](QByteArrayView line) {
            const ResultRecord r = parseResultLine(line);
            const auto f = byWriter.find(r.writer);
            // The order matters: the iterator is tested before it is used, and the number's range
            // before it indexes `fed`.
            if (!r.whole || f == byWriter.end() || r.seq >= qint64(f->fed.size()) ||
                !f->fed[size_t(r.seq)]) {
                ++file.garbled;
                return;
            }
            ++f->seen[size_t(r.seq)];
        });
        for (const Fed& f : byWriter) {
            for (size_t seq = 0; seq < f.fed.size(); ++seq) {
                if (!f.fed[seq])
                    continue;
                if (f.seen[seq] == 0) {
                    ++file.lost;
                } else {
                    ++file.found;
                    // Three copies make one found and two doubled.
                    file.doubled += f.seen[seq] - 1;
                }
            }
        }
        if (n == 0)
            first = bytes;
        else
            count.identical = first == bytes;
    }
    if (!feed.kept)
        forEachLine(test::readFile(feed.source), [&](QByteArrayView) { ++count.leftInSource; });
    return count;
}

} // namespace pq::soak
