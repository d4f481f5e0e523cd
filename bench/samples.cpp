/*
 * Summarises repeated timings and formats them for reading; with no samples the figures are 0.
 */
#include "samples.h"

#include <algorithm>

namespace pq::bench {

double Samples::median() const {
    if (m_ms.empty())
        return 0;
    // Sorts a copy, so the samples keep the order they were added in.
    std::vector<double> sorted = m_ms;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // Five values give index 2; four give the mean of indexes 1 and 2.
    return n % 2 != 0 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double Samples::min() const {
    return m_ms.empty() ? 0 : *std::min_element(m_ms.begin(), m_ms.end());
}

double Samples::max() const {
    return m_ms.empty() ? 0 : *std::max_element(m_ms.begin(), m_ms.end());
}

QString formatMs(double ms) {
    // The limits are tested before rounding, so 999.6 prints as `1000 ms`, not `1.00 s`.
    if (ms >= 1000)
        return QString::number(ms / 1000, 'f', 2) + QStringLiteral(" s");
    if (ms >= 100)
        return QString::number(ms, 'f', 0) + QStringLiteral(" ms");
    return QString::number(ms, 'f', 2) + QStringLiteral(" ms");
}

QString Samples::text() const {
    return QStringLiteral("%1 (%2..%3)").arg(formatMs(median()), formatMs(min()), formatMs(max()));
}

} // namespace pq::bench
