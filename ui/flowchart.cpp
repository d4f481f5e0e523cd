/*
 * Turns counts per minute into a small bar chart and into a sentence that says the same. showFlow
 * fetches the counts from the run, passes them through flowText for the tooltip and the accessible
 * description, and asks for a repaint; paintEvent then draws from m_counts alone. Text and counts
 * are compared separately, because the minute in the text moves on even while the counts stay
 * equal.
 */
#include "flowchart.h"

#include "conversion/runstate.h"
#include "platform/clock.h"
#include "sitehealth.h"

#include <QPainter>

#include <algorithm>
#include <numeric>

namespace pq {

namespace {

// One bar per minute: this many pixels, the last of them a gap; a frame of one pixel
// around them all.
constexpr int BarWidth = 3;
constexpr int ChartHeight = 15;

QString minuteOf(const QDateTime& when) {
    const QTime t = when.time();
    return QStringLiteral("%1%2%3")
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(timeSeparator())
        .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

} // namespace

QString flowText(const QList<qint64>& counts, const QDateTime& now, const QString& what) {
    const qint64 lastMinute = counts.isEmpty() ? 0 : counts.last();
    const qint64 total = std::accumulate(counts.begin(), counts.end(), qint64(0));
    // The oldest count lies size - 1 minutes back, not size: at 10:00 with 60 counts the span
    // starts at 09:01.
    const QDateTime from = now.addSecs(-60 * qMax(0, int(counts.size()) - 1));
    return QStringLiteral("%1: 이번 1분(%2) %3줄, 최근 %4분(%5~%2) %6줄")
        .arg(what, minuteOf(now), countText(lastMinute))
        .arg(counts.size())
        .arg(minuteOf(from), countText(total));
}

FlowChart::FlowChart(QWidget* parent) : QWidget(parent), m_counts(RunState::ChartMinutes, 0) {
    setObjectName(QStringLiteral("FlowChart"));
    setAccessibleName(QStringLiteral("분당 전달 줄 수"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize FlowChart::sizeHint() const {
    return {RunState::ChartMinutes * BarWidth + 2, ChartHeight};
}

void FlowChart::showFlow(const RunState& run, int slot, const QString& what) {
    const QDateTime now = localNow();
    QList<qint64> counts = run.linesPerMinute(slot, now);
    const QString text = flowText(counts, now, what);
    if (text != accessibleDescription()) {
        setAccessibleDescription(text);
        setToolTip(text);
    }
    if (counts != m_counts) {
        m_counts = std::move(counts);
        update();
    }
}

void FlowChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect frame = rect().adjusted(0, 0, -1, -1);
    p.fillRect(rect(), palette().color(QPalette::Base));
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(frame);
    const qint64 most =
        m_counts.isEmpty() ? 0 : *std::max_element(m_counts.begin(), m_counts.end());
    if (most <= 0)
        return;
    // Bars rise from the bottom edge; the busiest minute of the hour fills the height, and
    // any minute with lines shows at least one pixel.
    const double room = height() - 2;
    const QColor bar = palette().color(QPalette::Highlight);
    // Measured from the right, so the newest minute stays at the right edge; at the size of
    // sizeHint this gives 1, just inside the frame.
    const int left = frame.right() - int(m_counts.size()) * BarWidth + 1;
    for (qsizetype i = 0; i < m_counts.size(); ++i) {
        const qint64 lines = m_counts[i];
        if (lines <= 0)
            continue;
        // With 13 pixels of room and a busiest minute of 40 lines, 10 lines give 3.25 pixels; 1
        // line out of 100 would give 0.13 and is raised to 1.
        const double h = std::max(1.0, room * double(lines) / double(most));
        p.fillRect(QRectF(left + i * BarWidth, 1 + room - h, BarWidth - 1, h), bar);
    }
}

} // namespace pq
