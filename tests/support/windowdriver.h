#pragma once

// The real main window over a test's own executable folder, driven as a user would.

#include "sites/sitetable.h"
#include "ui/mainwindow.h"

#include <QTest>
#include <QTreeWidget>

#include <memory>

namespace pq::test {

inline std::unique_ptr<TFmMorvanta> openMainWindow() {
    auto window = std::make_unique<TFmMorvanta>();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qWarning("window not exposed");
    return window;
}

// A left click on the node at `position`; the tree's click handler runs right after.
inline void clickNode(TFmMorvanta& window, int position) {
    QTreeWidget* tree = window.ProjectView;
    const QRect rect = tree->visualItemRect(tree->topLevelItem(position));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
}

template <typename T> T* control(TFmMorvanta& window, const char* name) {
    T* w = window.findChild<T*>(QLatin1String(name));
    if (!w)
        qFatal("no control %s", name);
    return w;
}

} // namespace pq::test
