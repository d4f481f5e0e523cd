#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace pq::soak {

// Watches result files while they grow and notes, per line, when it first turned up in
// one: poll() reads only the bytes added since the last poll, and whole lines only. The
// time noted is taken just after the read, so a line's arrival is late by at most the
// interval between two polls.
class ArrivalWatch {
public:
    // Watches `path` for the lines of logger `writer`; answers the file's index.
    int add(const QString& path, int writer);
    void poll();
    // By line number: when the line first turned up (CLOCK_MONOTONIC, ns), or -1.
    const std::vector<qint64>& arrivals(int file) const { return m_files[size_t(file)].first; }
    qint64 polls() const { return m_polls; }

private:
    struct File {
        QByteArray path;
        int writer = 0;
        qint64 offset = 0;  // bytes read so far
        QByteArray partial; // the start of a line whose break has not come yet
        std::vector<qint64> first;
    };
    void take(File& file, const QByteArray& bytes, qint64 now);

    std::vector<File> m_files;
    qint64 m_polls = 0;
};

} // namespace pq::soak
