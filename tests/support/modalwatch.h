#pragma once

// Looks at a modal window from inside its own event loop. Most tests answer boxes and
// the file dialog through the seams in advance; the few that need the real modal loop
// (placement, ticks while open, what the dialog proposes) use ModalWatch, which closes
// the window itself when the test's look never finishes, so no test can hang on it.

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace pq::test {

class ModalWatch {
public:
    // Called on every pass while a modal window is open; answers true once it has
    // closed the window (answered the box, rejected the dialog).
    using Look = std::function<bool(QWidget* modal)>;

    explicit ModalWatch(Look look) : m_look(std::move(look)) {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    bool sawModal() const { return m_sawModal; }
    // The look finished; false when the watch had to close the window itself.
    bool finished() const { return m_finished; }

private:
    static constexpr int MaxPolls = 3000;

    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        m_sawModal = true;
        if (m_look(modal)) {
            m_finished = true;
            m_timer.stop();
            return;
        }
        if (++m_polls < MaxPolls)
            return;
        m_timer.stop();
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }

    Look m_look;
    QTimer m_timer;
    int m_polls = 0;
    bool m_sawModal = false;
    bool m_finished = false;
};

// Closes at once every modal window that nothing answers, and counts them: a box or
// dialog a test did not expect fails that test instead of hanging it.
class UnansweredModalCloser {
public:
    UnansweredModalCloser() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    int closed() const { return m_closed; }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        ++m_closed;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }

    QTimer m_timer;
    int m_closed = 0;
};

} // namespace pq::test
