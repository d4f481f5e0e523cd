#pragma once

#include <QList>
#include <QString>

#include <vector>

namespace pq::soak {

// What was fed to one site, and where its lines should have gone.
struct SiteFeed {
    int site = 0;
    QString source;
    QString results[2];
    QList<int> writers;     // the ids of the loggers that fed it
    QList<QString> ledgers; // theirs, in the same order
    bool kept = false;      // the site keeps its source: its lines stay there
};

// One result file of a site, in line copies: every fed line should be in it once.
struct FileCount {
    qint64 found = 0;   // fed lines that are in it at least once
    qint64 lost = 0;    // fed lines that are not in it
    qint64 doubled = 0; // copies beyond the first
    qint64 garbled = 0; // lines that are not a whole fed line of this site
};

struct SiteCount {
    qint64 fed = 0;
    FileCount files[2];
    qint64 leftInSource = 0; // lines still in the source at the end (not converted); 0 for
                             // a kept source
    bool identical = true;   // both result files hold the same bytes
};

SiteCount countSite(const SiteFeed& feed);

// A logger's ledger: when each of its lines was written (by line number; -1 for a number
// it never fed), and when a Held logger let go of its file (-1: never said).
struct Ledger {
    std::vector<qint64> written;
    qint64 closed = -1;
    qint64 fed = 0;
};
Ledger readLedger(const QString& path);

} // namespace pq::soak
