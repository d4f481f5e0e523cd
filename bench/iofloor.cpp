/*
 * Measures the bare reading and synced writing behind a conversion, as a baseline for it.
 * ioFloorChild loads the result bytes and prepares one aligned buffer, then times reading the
 * source into that buffer and two writeDurably calls that reuse it.
 */
#include "iofloor.h"

#include "samples.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace pq::bench {

namespace {

// A multiple of Align, as direct writes and aligned_alloc both need.
constexpr size_t Piece = size_t(8) << 20;
constexpr size_t Align = 4096;

// One write may take fewer bytes than asked, so the rest is sent again. Zero counts as failure,
// which keeps the loop from spinning.
bool writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n <= 0)
            return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

// Aligned pieces directly, through `piece`; the unaligned end through the page cache; then
// the sync.
bool writeDurably(const QString& path, const QByteArray& bytes, char* piece) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Rounds down to whole blocks: 10000 bytes give 8192 written directly and a tail of 1808.
    const size_t aligned = size_t(bytes.size()) / Align * Align;
    const int flags = ::fcntl(fd, F_GETFL);
    bool ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    for (size_t done = 0; ok && done < aligned; done += Piece) {
        const size_t want = std::min(Piece, aligned - done);
        // The byte array's own memory need not be aligned for O_DIRECT, so each piece goes through
        // the buffer.
        std::memcpy(piece, bytes.constData() + done, want);
        ok = writeAll(fd, piece, want);
    }
    // Restoring the flags drops O_DIRECT before the tail, whose length is not a whole block.
    ok = ok && ::fcntl(fd, F_SETFL, flags) == 0 &&
         writeAll(fd, bytes.constData() + aligned, size_t(bytes.size()) - aligned) &&
         ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released after a failure too.
    return ::close(fd) == 0 && ok;
}

} // namespace

int ioFloorChild(const QString& source, const QString& result, const QString& out1,
                 const QString& out2) {
    QFile resultFile(result);
    if (!resultFile.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray bytes = resultFile.readAll();
    const std::unique_ptr<char, decltype(&std::free)> piece(
        static_cast<char*>(std::aligned_alloc(Align, Piece)), &std::free);
    if (bytes.isEmpty() || !piece)
        return 1;
    // Touches the pages now, so that their first faults are not timed.
    std::memset(piece.get(), 0, Piece);
    bool ok = true;
    const double ms = timeMs([&] {
        const int fd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
        ok = fd >= 0;
        // Starting at 1 only enters the loop; a read of 0 ends it at the end of the file.
        for (ssize_t n = 1; ok && n > 0;) {
            n = ::read(fd, piece.get(), Piece);
            ok = n >= 0;
        }
        if (fd >= 0)
            ::close(fd);
        ok = ok && writeDurably(out1, bytes, piece.get()) && writeDurably(out2, bytes, piece.get());
    });
    if (!ok)
        return 1;
    // Milliseconds become whole microseconds: 12.5 prints as 12500.
    std::printf("%lld\n", qlonglong(ms * 1000));
    return 0;
}

} // namespace pq::bench
