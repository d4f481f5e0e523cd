#pragma once

#include <QString>

#include <sys/types.h>
#include <vector>

namespace pq::soak {

// A data logger in a process of its own: it keeps dropping new lines into the source
// files of some sites, the way loggers do, until it is told to stop.
//  - Appending: opens the file for appending, takes an exclusive lock (waiting for
//    readers), checks that the locked file is still the one under the path (a reader
//    may have deleted it meanwhile), then writes and lets go.
//  - Renaming: writes the lines under another name and renames that into place when
//    no file stands there; when one does, appends to it as above instead.
// Every line it wrote is noted in "<ledger folder>/fed-<site>.txt" after the write.
struct FeederPlan {
    QString ledgerFolder;
    std::vector<int> sites;           // site numbers
    std::vector<QString> sourcePaths; // one per site
    int maxBatches = 0;               // stops after this many batches at the latest
};

// Starts the feeder; answers its process id. stopFeeder() asks it to end and waits.
pid_t startFeeder(const FeederPlan& plan, int* stopPipe);
// Answers the feeder's exit status (0 when every write went as planned).
int stopFeeder(pid_t pid, int stopPipe);

// The line a feeder writes for site `site`, number `seq`, and the result line it gives
// for sensor start 1 and count 1.
QByteArray fedSourceLine(int site, qint64 seq);
QByteArray fedResultLine(int site, qint64 seq);

} // namespace pq::soak
