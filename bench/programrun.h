#pragma once

#include "support/sitefixture.h"

#include <QString>

#include <memory>

namespace pq::test {
class ProgramRun;
}

namespace pq::bench {

// The real executable built beside this benchmark.
QString programPath();

// A process's own figures from /proc: CPU time used so far (user and system), the peak of
// its resident memory (VmHWM), and whether it waits idle in its event loop.
double processCpuSeconds(qint64 pid);
qint64 processPeakBytes(qint64 pid);
// True once the process has used no CPU and slept (not in a disk wait) for `quietMs`;
// false when `timeoutMs` passed first.
bool waitUntilIdle(qint64 pid, int quietMs, int timeoutMs);

// The real program in its automatic run, as operators run it: offscreen, its files in a
// data folder of its own (--data-dir), one site that converts a source into two result
// files and deletes it. Each conversion is timed from outside, by the file system's own
// notices (inotify) of the source's folder: from the program's open of the source to its
// removal. Nothing traces the program: a tracer (strace, even filtering with seccomp) made
// the program's system calls dearer, some 200 ms on a 500 MB conversion.
class WatchedProgram {
public:
    // Writes Setting.dat with `site` in slot 0 into `folder` and starts the program there;
    // with `addressSpace` (bytes), the program's address space is limited to it (prlimit).
    WatchedProgram(const QString& folder, const test::Site& site, qint64 addressSpace = 0);
    ~WatchedProgram();
    WatchedProgram(const WatchedProgram&) = delete;
    WatchedProgram& operator=(const WatchedProgram&) = delete;

    // Puts `master` into place as the site's source (a hard link, as a logger that links
    // a finished file in), waits until the program has deleted it and has gone idle again,
    // and answers the milliseconds from its open of the source to its unlink. Throws when
    // the program does not delete it in time or ends.
    double convert(const QString& master);

    // The program's peak resident memory so far.
    qint64 peakBytes() const;

    // Ends the program (SIGTERM, the operator's stop) and waits; throws when it does not
    // end cleanly.
    void stop();

private:
    class Watch;

    QString m_source;
    std::unique_ptr<Watch> m_watch;
    std::unique_ptr<test::ProgramRun> m_run;
    qint64 m_pid = 0;
};

} // namespace pq::bench
