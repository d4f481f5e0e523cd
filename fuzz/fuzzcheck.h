#pragma once

// What every fuzz target shares: a property that does not hold stops the run with the
// input that broke it, and a scratch folder for targets that go through real files.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace pq::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "property broken at %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort(); // libFuzzer keeps the input as crash-*
}

// A folder of its own for this process, on a memory file system when there is one, so
// the flushes of the file routines cost nothing. libFuzzer ends the process without
// running destructors, so the folder stays: scripts/fuzz.sh names a parent folder in
// PQ_FUZZ_SCRATCH and removes it when the runs are over.
inline const QString& scratchFolder() {
    static const QString folder = [] {
        QByteArray base = QFile::encodeName(QDir::tempPath());
        if (::access("/dev/shm", W_OK) == 0)
            base = "/dev/shm";
        if (const QByteArray given = qgetenv("PQ_FUZZ_SCRATCH"); !given.isEmpty())
            base = given;
        QByteArray pattern = base + "/pqfuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            fail("no scratch folder", __FILE__, __LINE__);
        return QFile::decodeName(pattern) + QLatin1Char('/');
    }();
    return folder;
}

} // namespace pq::fuzz

#define PQ_CHECK(cond)                                                                             \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::pq::fuzz::fail(#cond, __FILE__, __LINE__);                                           \
    } while (0)
