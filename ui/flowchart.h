#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>

namespace pq {

class RunState;

// The flow in words: lines delivered in the minute of `now` and in the hour up to it.
// `counts` holds one count per minute, oldest first, the last one the minute of `now`;
// `what` names what they count (a site's name, or all sites).
QString flowText(const QList<qint64>& counts, const QDateTime& now, const QString& what);

// A small bar chart of the lines delivered per minute over the last hour, for one site or
// for all sites together. It draws from the counts the automatic run keeps; nothing is read
// from files.
class FlowChart : public QWidget {
public:
    explicit FlowChart(QWidget* parent = nullptr);

    // Takes the counts of the site in `slot` (-1: all sites) up to the clock's minute and
    // redraws when they changed. `what` names them in the description.
    void showFlow(const RunState& run, int slot, const QString& what);

    // The counts drawn, one per minute, oldest first.
    const QList<qint64>& counts() const { return m_counts; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<qint64> m_counts;
};

} // namespace pq
