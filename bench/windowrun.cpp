/*
 * Drives the real window inside this process and times conversions and scrolling with the painting
 * included. The constructor waits until the window is on screen and then has a filter count the
 * paint events of both viewports. The measurements compare those counts before and after, so a
 * paint that did not happen throws instead of passing as a fast time. A QApplication must exist
 * first.
 */
#include "windowrun.h"

#include "ui/lineview.h"
#include "ui/mainwindow.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QScrollBar>
#include <QWindow>

#include <stdexcept>

namespace pq::bench {

int PaintCounter::count(const QObject* widget) const {
    // Looks up without inserting: a widget that was never painted answers 0.
    const auto it = m_counts.find(widget);
    return it == m_counts.end() ? 0 : it->second;
}

bool PaintCounter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint)
        ++m_counts[watched];
    // False passes the event on, so the widget still paints; the filter only counts.
    return false;
}

WindowBench::WindowBench() : m_window(std::make_unique<TFmMorvanta>()) {
    m_window->show();
    const QDeadlineTimer deadline(10000);
    // The native window behind windowHandle() exists only after show(). Events must be processed
    // while waiting, because the exposure arrives as one.
    while (!m_window->windowHandle()->isExposed()) {
        if (deadline.hasExpired())
            throw std::runtime_error("the window was not exposed");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // A scroll area paints on its viewport, so the filter goes there and not on the view.
    sourceView().viewport()->installEventFilter(&m_paints);
    resultView().viewport()->installEventFilter(&m_paints);
    QCoreApplication::processEvents();
}

WindowBench::~WindowBench() = default;

LineView& WindowBench::sourceView() {
    return *m_window->Mm_Original;
}

LineView& WindowBench::resultView() {
    return *m_window->Mm_Original_Result;
}

void WindowBench::paintNow(LineView& view) {
    // repaint() paints before it returns; update() would only queue the event, and the time would
    // miss it.
    view.viewport()->repaint();
}

double WindowBench::convert(int slot) {
    // Taken before the clock starts, so that only paints within the measurement can satisfy the
    // check below.
    const int sourcePaints = m_paints.count(sourceView().viewport());
    const int resultPaints = m_paints.count(resultView().viewport());
    const double ms = timeMs([&] {
        m_window->DataCut(slot);
        paintNow(sourceView());
        paintNow(resultView());
        QCoreApplication::processEvents();
    });
    if (m_paints.count(sourceView().viewport()) == sourcePaints ||
        m_paints.count(resultView().viewport()) == resultPaints)
        throw std::runtime_error("a view was not painted");
    return ms;
}

WindowBench::ScrollCost WindowBench::measureScroll(LineView& view, int repetitions) {
    QScrollBar* bar = view.verticalScrollBar();
    const auto first = [&] {
        bar->setValue(0);
        paintNow(view);
    };
    const auto last = [&] {
        bar->setValue(bar->maximum());
        paintNow(view);
    };
    // Glyphs and fallback fonts load on the first paints; they are not what is measured.
    first();
    last();
    // Makes sure that the last screen really shows the last line before its cost is measured.
    if (view.lastVisibleLine() != view.lineCount() - 1)
        throw std::runtime_error("the view did not scroll to its end");
    // Read after the two warm-up paints, which must not count towards the repetitions.
    const int paints = m_paints.count(view.viewport());
    ScrollCost cost;
    for (int i = 0; i < repetitions; ++i) {
        cost.firstScreen.add(timeMs(first));
        cost.lastScreen.add(timeMs(last));
    }
    // Each repetition paints at least twice: 10 of them must add 20 or more. Additional paints are
    // allowed.
    if (m_paints.count(view.viewport()) < paints + 2 * repetitions)
        throw std::runtime_error("the view was not painted on every scroll");
    return cost;
}

} // namespace pq::bench
