#pragma once

#include <QElapsedTimer>
#include <QString>

#include <vector>

namespace pq::bench {

// The times of several repetitions of one measurement, in milliseconds.
class Samples {
public:
    void add(double ms) { m_ms.push_back(ms); }
    bool isEmpty() const { return m_ms.empty(); }
    double median() const;
    double min() const;
    double max() const;
    // "812 ms (790..840)": the median and the whole range seen.
    QString text() const;

private:
    std::vector<double> m_ms;
};

// Milliseconds that `work` takes.
template <typename Work> double timeMs(Work&& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// "1.23 s", "812 ms" or "3.41 ms", whichever reads best.
QString formatMs(double ms);

} // namespace pq::bench
