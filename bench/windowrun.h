#pragma once

#include "samples.h"

#include <QObject>

#include <map>
#include <memory>

namespace pq {
class LineView;
class TFmMorvanta;
} // namespace pq

namespace pq::bench {

// Counts the paint events a widget receives, to prove that a measurement painted.
class PaintCounter : public QObject {
public:
    int count(const QObject* widget) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::map<const QObject*, int> m_counts;
};

// The real window on the current platform, with its sites loaded from the settings file
// beside the executable (FormShow), as the program starts it.
class WindowBench {
public:
    WindowBench();
    ~WindowBench();

    TFmMorvanta& window() { return *m_window; }
    LineView& sourceView();
    LineView& resultView();

    // DataCut(slot) with both views painted and pending events handled; milliseconds.
    // Throws what the conversion throws, and when a view was not painted.
    double convert(int slot);

    struct ScrollCost {
        Samples firstScreen; // scroll to the top and paint
        Samples lastScreen;  // scroll to the end and paint
    };
    // Alternates between the first and the last screen of `view`, `repetitions` times.
    ScrollCost measureScroll(LineView& view, int repetitions);

private:
    void paintNow(LineView& view);

    std::unique_ptr<TFmMorvanta> m_window;
    PaintCounter m_paints;
};

} // namespace pq::bench
