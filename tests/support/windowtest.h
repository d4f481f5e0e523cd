#pragma once

// The base of every window test: the real main window over the test's own temporary
// folder, driven as a user would. A test derives from WindowTest; the base's init() and
// cleanup() run around every test function, and a test that needs more in its own init()
// calls setUpWindowTest() there.

#include "support/modalwatch.h"
#include "support/sitefixture.h"
#include "support/testworld.h"

#include "ui/mainwindow.h"

#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace pq::test {

class WindowTest : public QObject {
    Q_OBJECT

public:
    // With `guardBoxes`, every modal window that nothing answers is closed at once and
    // fails the test, instead of hanging it.
    explicit WindowTest(bool guardBoxes = false) : m_guardBoxes(guardBoxes) {}

private slots:
    void init();
    void cleanup();

protected:
    // A new temporary folder as the executable folder and a fresh test world, and the
    // guard when asked for. False when the folder could not be made.
    bool setUpWindowTest();
    // Closes the window, puts the world back and removes the folder; with the guard, the
    // test fails when a modal window opened that it did not answer.
    void tearDownWindowTest();
    // Off for a test that looks at a real modal window on purpose.
    void stopGuardingBoxes() { m_closer.reset(); }

    QString path(const QString& name) const { return m_dir->filePath(name); }
    QString settingsPath() const { return path(QStringLiteral("Setting.dat")); }
    // The window wrote its error log.
    bool logWritten() const { return QFileInfo::exists(path(QStringLiteral("LogFile.Log"))); }
    // Setting.dat with the given sites in the given slots (a failed write fails the test).
    void storeSites(const std::vector<std::pair<int, Site>>& sites);

    // A new main window, shown; `beforeShow` runs on it first (to connect to its timer).
    // A window already open is closed after the new one is made.
    TFmMorvanta* openWindow(const std::function<void(TFmMorvanta&)>& beforeShow = {});
    // A left click on the node at `position`; the tree's click handler runs right after.
    void clickNode(int position);
    // Clicks the node at `position` and waits until it is the selected site.
    void selectNode(int position);
    // The window's control `name`; the test ends when there is none.
    template <typename T> T* control(const char* name) {
        T* w = m_window->findChild<T*>(QLatin1String(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestWorld> m_world;
    std::unique_ptr<TFmMorvanta> m_window;
    std::unique_ptr<UnansweredModalCloser> m_closer;

private:
    const bool m_guardBoxes;
};

} // namespace pq::test
