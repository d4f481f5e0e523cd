#pragma once

#include <QString>

namespace pq::bench {

// The real program in its automatic run with `sites` sites, each fed one small source
// a second (a new file written aside and linked into place, as a logger hands one over;
// skipped while the last one is still there). Measured after a warm-up:
// the program's CPU time over the wall time, as a percentage of one core.
struct ManySitesResult {
    int sites = 0;
    qint64 sourceBytes = 0;
    double seconds = 0;     // of the measurement
    double cpuPercent = 0;  // of one core
    double conversions = 0; // sources fed in that time, per second
    qint64 peakBytes = 0;   // the program's, over the whole run
    bool bytesOk = false;   // every result file holds exactly its sources' results
    int scrapes = 0;        // with the endpoint: whole answers, each with every site
    int scrapesMissed = 0;  // with the endpoint: scrapes without a whole answer
};

// With `scraped`, the program serves its figures on a loopback port and they are read once
// a second, over one kept connection, as a monitoring server does.
ManySitesResult runManySites(const QString& folder, int sites, double seconds,
                             bool scraped = false);

} // namespace pq::bench
