#pragma once

#include <QString>

#include <optional>
#include <sys/types.h>

namespace pq::soak {

// The ways real loggers put lines into a source file. Only `Flock` keeps to the locking
// rules of the program under test; the others take no lock at all.
enum class WriterKind {
    Line,  // opens for appending, writes one line, closes: for every line
    Burst, // opens for appending, writes a burst of lines one by one, then closes
    Split, // like Line, but writes a line in two writes with a short pause between them
    Flock, // appends a drop of lines under an exclusive flock, to the file under the path
    Batch, // writes a batch elsewhere, then renames or hard-links it into place when the
           // path is free (and waits for it to be free)
    Held,  // opens the file once and keeps it open for the whole run, a line every
           // 0.05-0.3 s, each in two writes a few ms apart; closes it when told to end
    // As Held, a line every 20-60 ms, and every 2-4 s its file is renamed away
    // ("<source>.<n>"), written on for 0.1-0.6 s, and the name opened anew.
    Rotating,
    // Through the system's logger: each line, a line every 0.05-0.3 s, is handed to a
    // `logger` process that sends it to the daemon's socket (the plan's stage), tagged with
    // the writer's id; the daemon writes the source (syslogd.h).
    Syslog,
};

std::optional<WriterKind> writerKindFromName(const QString& name);
QString writerKindName(WriterKind kind);

// One logger. Every line it has written whole, and placed, is noted in `ledger` as
// "<number> <time>", the time (CLOCK_MONOTONIC, ns) taken as the write of its last byte
// (or its placing) returned, so the checker knows what was fed and when. A Held logger
// ends its ledger with "closed <time>", when it let go of the file.
struct WriterPlan {
    WriterKind kind = WriterKind::Line;
    int id = 0;     // in every line's id; unique in a run
    QString source; // the file it writes
    QString stage;  // Batch: the folder a batch is written in before it is put in place
    QString ledger;
    int batchMin = 1; // lines per drop: Flock and Batch
    int batchMax = 50;
    unsigned seed = 1;
};

// CLOCK_MONOTONIC in nanoseconds: the loggers' and the watcher's common clock.
qint64 monotonicNs();

// Starts the logger as a process of its own (this executable again, in writer mode).
// Answers its process id, or -1.
pid_t spawnWriter(const WriterPlan& plan);
// Asks a logger to end: it finishes the line (or drop) it is writing first.
void askWriterToStop(pid_t pid);
// Waits for a logger; answers its exit status (0: every write went as planned), -1 when
// it did not end normally.
int waitForWriter(pid_t pid);

// The writer mode's entry: the arguments spawnWriter() gives, after "--writer".
int writerMain(int argc, char** argv);

} // namespace pq::soak
