#pragma once

#include <QFrame>
#include <QList>

namespace pq {

// A panel whose children keep the places they were given, except the ones docked
// along an edge, which follow the panel's size. It asks for no minimum size, so a
// narrow window cuts its right end off instead of growing.
class PlacedPanel : public QFrame {
public:
    using QFrame::QFrame;
    // Docked at the right edge over the full height.
    QWidget* rightDocked = nullptr;
    // Docked at the left edge, one after the other, over the full height.
    QList<QWidget*> leftDocked;

    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        const int inner = height() - 2;
        if (rightDocked)
            rightDocked->setGeometry(width() - 1 - rightDocked->width(), 1, rightDocked->width(),
                                     inner);
        int x = 1;
        for (QWidget* w : std::as_const(leftDocked)) {
            w->setGeometry(x, 1, w->width(), inner);
            x += w->width();
        }
    }
};

} // namespace pq
