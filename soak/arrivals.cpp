/*
 * Notes when each result record first shows up in a set of growing files. poll() reads what was
 * added to each file since the last round, and take() splits it into lines and stores the time
 * under the record's sequence number. The offset and the partial line kept per file carry over
 * between rounds.
 */
#include "arrivals.h"

#include "records.h"
#include "writers.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pq::soak {

int ArrivalWatch::add(const QString& path, int writer) {
    File file;
    file.path = QFile::encodeName(path);
    file.writer = writer;
    m_files.push_back(std::move(file));
    return int(m_files.size()) - 1;
}

void ArrivalWatch::poll() {
    ++m_polls;
    for (File& file : m_files) {
        // Opened anew each time, so the watch never keeps a result file open between polls.
        const int fd = ::open(file.path.constData(), O_RDONLY | O_CLOEXEC);
        // The file may not exist yet; the next poll tries again.
        if (fd < 0)
            continue;
        struct stat st {};
        // With 1000 bytes read and a file now 900 long, reading goes on at 900, and the partial
        // line is dropped because its end is gone.
        if (::fstat(fd, &st) == 0 && st.st_size < file.offset) {
            // Cut back (a torn block taken off after a kill): read on from its new end.
            file.offset = st.st_size;
            file.partial.clear();
        }
        QByteArray bytes;
        if (st.st_size > file.offset) {
            bytes.resize(qsizetype(st.st_size - file.offset));
            qsizetype got = 0;
            while (got < bytes.size()) {
                const ssize_t n =
                    ::pread(fd, bytes.data() + got, size_t(bytes.size() - got), file.offset + got);
                // What was read so far still counts; the offset moves only by that much, so the
                // next poll fetches the rest.
                if (n <= 0)
                    break;
                got += n;
            }
            bytes.truncate(got);
        }
        ::close(fd);
        if (!bytes.isEmpty())
            take(file, bytes, monotonicNs());
    }
}

void ArrivalWatch::take(File& file, const QByteArray& bytes, qint64 now) {
    file.offset += bytes.size();
    file.partial += bytes;
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = file.partial.indexOf('\n', start);
        if (end < 0)
            break;
        QByteArrayView line(file.partial.constData() + start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        const ResultRecord r = parseResultLine(line);
        if (r.whole && r.writer == file.writer && r.seq < 100000000) {
            // Sequence number 5 in an empty list makes six entries, where -1 means not seen yet.
            if (qint64(file.first.size()) <= r.seq)
                file.first.resize(size_t(r.seq) + 1, -1);
            // Only the first sighting counts: a record written again after a cut keeps its earlier
            // time.
            if (file.first[size_t(r.seq)] < 0)
                file.first[size_t(r.seq)] = now;
        }
        start = end + 1;
    }
    // Removed only after the loop, as `line` points into this buffer; an unfinished last line
    // stays for the next bytes.
    file.partial.remove(0, start);
}

} // namespace pq::soak
