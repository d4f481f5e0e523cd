/*
 * Runs the real main window over a temporary folder of its own. The folder is made first, the
 * world then points the program at it, and the guard starts last. Teardown stops the guard, then
 * removes window, world and folder in that order, so the window closes while its surroundings
 * still stand.
 */
#include "windowtest.h"

#include "sites/sitetable.h"

#include <QTest>
#include <QTreeWidget>

namespace pq::test {

void WindowTest::init() {
    QVERIFY(setUpWindowTest());
}

void WindowTest::cleanup() {
    tearDownWindowTest();
}

bool WindowTest::setUpWindowTest() {
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return false;
    m_world = std::make_unique<TestWorld>(m_dir->path());
    if (m_guardBoxes)
        m_closer = std::make_unique<UnansweredModalCloser>();
    return true;
}

void WindowTest::tearDownWindowTest() {
    // Read before the closer goes. The check itself waits until the end, because a failing
    // QVERIFY2 leaves the function and would skip the resets.
    const int unanswered = m_closer ? m_closer->closed() : 0;
    m_closer.reset();
    m_window.reset();
    m_world.reset();
    m_dir.reset();
    QVERIFY2(unanswered == 0, "a modal window opened that the test did not answer");
}

void WindowTest::storeSites(const std::vector<std::pair<int, Site>>& sites) {
    QVERIFY(writeFile(settingsPath(), settingsImage(sites)));
}

TFmMorvanta* WindowTest::openWindow(const std::function<void(TFmMorvanta&)>& beforeShow) {
    auto window = std::make_unique<TFmMorvanta>();
    if (beforeShow)
        beforeShow(*window);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qWarning("window not exposed");
    m_window = std::move(window);
    return m_window.get();
}

void WindowTest::clickNode(int position) {
    QTreeWidget* tree = m_window->ProjectView;
    const QRect rect = tree->visualItemRect(tree->topLevelItem(position));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
}

void WindowTest::selectNode(int position) {
    clickNode(position);
    QTRY_COMPARE(_Selected_index, position);
}

} // namespace pq::test
