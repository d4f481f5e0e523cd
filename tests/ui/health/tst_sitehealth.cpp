/*
 * Checks how a site's run state turns into a node state, an icon and words, and how the tree's
 * view keeps the nodes current with few writes. look() plays one cycle for one site; stateAfter()
 * feeds the result to nodeStateOf() and nodeStateText(), while makeList() sets up a tree with a
 * SiteHealthView on it. The view tests look at sites, call refresh(), then read the nodes or the
 * write counter. A node's row, its slot in RunState and its entry in inRun are the same index, so
 * they have to change together.
 */
#include "ui/sitehealth.h"

#include "conversion/runstate.h"

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using pq::NodeState;
using pq::RunState;
using pq::SiteState;

Q_DECLARE_METATYPE(NodeState)

namespace {

// The expected texts spell this moment out as 2024-03-05 14:07:09, so a change here has to be made
// there too.
const QDateTime T0(QDate(2024, 3, 5), QTime(14, 7, 9));
const QString Failure = QStringLiteral("List index out of bounds (1)");

// One look of the automatic run at the site in `slot`, as the cycle makes it. Returns the
// lines it would log.
struct Look {
    // A row names just the members it needs and the others keep these defaults, so an empty pair
    // of braces is a look that found nothing new and met no failure.
    qint64 lines = 0;
    QStringList failures{};
    bool held = false;
    bool missing = false;
};
QStringList look(RunState& run, int slot, const Look& what, const QDateTime& now = T0) {
    run.beginSite(slot, QStringLiteral("site %1").arg(slot));
    run.noteSourceHeld(what.held);
    run.noteSourceMissing(what.missing);
    for (const QString& failure : what.failures)
        run.failure(failure);
    // Called for 0 lines as well. Such a look must not count as a conversion: the rows without
    // lines expect the last conversion to stay at none.
    run.delivered(what.lines, now);
    return run.finishSite(now);
}

// Plays the looks in order on slot 0 and returns the state by value, since the RunState and its
// folder end with this function. An empty list gives the state of a slot that no look has begun.
SiteState stateAfter(const QList<Look>& looks) {
    QTemporaryDir dir;
    RunState run(dir.path() + QLatin1Char('/'));
    for (const Look& l : looks)
        look(run, 0, l);
    return run.site(0);
}

// The tooltip is rich text. Reading it back as plain text leaves markup and escaped characters out
// of the comparison with nodeStateText().
QString tooltipText(const QTreeWidgetItem* item) {
    return QTextDocumentFragment::fromHtml(item->toolTip(0)).toPlainText();
}

NodeState shownState(const QTreeWidgetItem* item) {
    return NodeState(item->data(0, pq::NodeStateRole).toInt());
}

} // namespace

// Placed after the unnamed namespace because the macro specialises a Qt template, which has to be
// done at global scope.
Q_DECLARE_METATYPE(QList<Look>)

// A node of the site list tells the state of its site: a picture, and the same in words
// for the tooltip and for assistive technology.
class TestSiteHealth : public QObject {
    Q_OBJECT

private slots:
    void stateInWords_data();
    void stateInWords();
    void errorIsTheLoggedTextWithItsRepeats();
    void iconsAreSharpAtPixelRatioTwo();
    void iconsDifferInShapeNotOnlyInColour();
    void nodesShowTheirSitesState();
    void onlyChangedNodesAreWritten();
    void onlyVisibleNodesAreWritten();
    void removedNodeTakesItsStateAlong();

private:
    // Members are destroyed from the last to the first, so the tree goes before the RunState that
    // the view's callback returns, and the folder goes last.
    struct List {
        QTemporaryDir dir;
        std::unique_ptr<RunState> run;
        std::unique_ptr<QTreeWidget> tree;
        // One flag per node, read through the view's callback; clearing one takes that site out of
        // the run.
        std::vector<bool> inRun;
        pq::SiteHealthView* view = nullptr;
    };
    std::unique_ptr<List> makeList(int nodes, int height = 300);
};

void TestSiteHealth::stateInWords_data() {
    QTest::addColumn<QList<Look>>("looks");
    QTest::addColumn<bool>("inRun");
    QTest::addColumn<NodeState>("state");
    QTest::addColumn<QString>("text");

    const QString never = QStringLiteral("마지막 변환: 없음\n시작 후 전달: 0줄");
    // The count is the total since the start, not that of the last look: the row below reaches
    // 1,234 with looks of 1200 and 34 lines.
    const QString delivered =
        QStringLiteral("마지막 변환: 2024-03-05 14:07:09\n시작 후 전달: 1,234줄");
    QTest::newRow("not looked at yet")
        << QList<Look>{} << true << NodeState::Idle
        << QStringLiteral("상태: 자동실행 대기 (아직 확인 전)\n") + never;
    QTest::newRow("delivering") << QList<Look>{{.lines = 1200}, {.lines = 34}} << true
                                << NodeState::Delivering
                                << QStringLiteral("상태: 정상 변환 중\n") + delivered;
    // One look without lines is enough to leave Idle, although the words still say that nothing
    // was converted.
    QTest::newRow("looked at, nothing new yet") << QList<Look>{{}} << true << NodeState::Delivering
                                                << QStringLiteral("상태: 정상 변환 중\n") + never;
    // Being held changes the state alone; the time and total of the earlier delivery stay in the
    // words.
    QTest::newRow("held by a writer")
        << QList<Look>{{.lines = 1234}, {.held = true}} << true << NodeState::Waiting
        << QStringLiteral("상태: 대기: 다른 프로그램이 원본 파일을 쓰는 중\n") + delivered;
    QTest::newRow("no source yet") << QList<Look>{{.missing = true}} << true << NodeState::Waiting
                                   << QStringLiteral("상태: 대기: 원본 파일이 아직 없음\n") + never;
    // Two looks in a row failed, hence the 2 in the text. The error comes as an extra last line,
    // after the time and the total.
    QTest::newRow("failing after delivering")
        << QList<Look>{{.lines = 1234}, {.failures = {Failure}}, {.failures = {Failure}}} << true
        << NodeState::Failing
        << QStringLiteral("상태: 오류\n") + delivered + QStringLiteral("\n현재 오류 (2회 연속): ") +
               Failure;
    // A look without a failure ends the error: its line disappears and the state is Delivering
    // again.
    QTest::newRow("converts again after failing")
        << QList<Look>{{.failures = {Failure}}, {.lines = 1234}} << true << NodeState::Delivering
        << QStringLiteral("상태: 정상 변환 중\n") + delivered;
    // Being out of the run outranks what the looks found, but the delivery history is still told.
    QTest::newRow("out of the run, delivered before")
        << QList<Look>{{.lines = 1234}} << false << NodeState::NotInRun
        << QStringLiteral("상태: 자동실행 대상 아님\n") + delivered;
    QTest::newRow("out of the run, never looked at")
        << QList<Look>{} << false << NodeState::NotInRun
        << QStringLiteral("상태: 자동실행 대상 아님\n") + never;
}

void TestSiteHealth::stateInWords() {
    QFETCH(QList<Look>, looks);
    QFETCH(bool, inRun);
    QFETCH(NodeState, state);
    QFETCH(QString, text);
    const SiteState site = stateAfter(looks);
    QCOMPARE(pq::nodeStateOf(site, inRun), state);
    QCOMPARE(pq::nodeStateText(site, inRun), text);
}

// The error in words is the text the log got for it, whatever it holds, with the number of
// looks in a row that ended with it.
void TestSiteHealth::errorIsTheLoggedTextWithItsRepeats() {
    QTemporaryDir dir;
    RunState run(dir.path() + QLatin1Char('/'));
    // Quotes, angle brackets and a slash would suffer if the words were built as markup.
    // nodeStateText() gives plain text, so they must come through unchanged.
    const QString first = QStringLiteral("Cannot open file \"/data/<east>.txt\". 접근 거부");
    const QString second = QStringLiteral("I/O error 28");
    const QStringList logged = look(run, 0, {.failures = {first, second}});
    QCOMPARE(logged, (QStringList{first, second}));
    // The look above and these four make 5 in a row. Each ends with two failures, so the number
    // counts looks and not failures, which would be 10.
    for (int i = 0; i < 4; ++i)
        look(run, 0, {.failures = {first, second}}, T0.addSecs(1 + i));
    const QString text = pq::nodeStateText(run.site(0), true);
    QVERIFY2(text.endsWith(QStringLiteral("\n현재 오류 (5회 연속): ") + logged.join('\n')),
             qPrintable(text));
}

void TestSiteHealth::iconsAreSharpAtPixelRatioTwo() {
    for (NodeState state : {NodeState::Idle, NodeState::Delivering, NodeState::Waiting,
                            NodeState::Failing, NodeState::NotInRun}) {
        const QIcon icon = pq::nodeStateIcon(state);
        QVERIFY(!icon.isNull());
        // Drawn from its vector source for the screen's pixels, not a small picture blown up.
        const QPixmap pixmap = icon.pixmap(QSize(16, 16), 2.0);
        // 16 logical pixels at ratio 2 are 32 device pixels a side, 1024 in all.
        QCOMPARE(pixmap.size(), QSize(32, 32));
        QCOMPARE(pixmap.devicePixelRatio(), 2.0);
        const QImage image = pixmap.toImage();
        // An empty pixmap could have the right size and ratio too, so the pixels that are more
        // than half opaque are counted.
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                opaque += qAlpha(image.pixel(x, y)) > 128;
        QVERIFY2(opaque > 60, qPrintable(QString::number(opaque)));
    }
}

// Seen in grey, or by an eye that tells no red from green, each state still has a shape of
// its own: the pictures' outlines (opacity) and their light and dark differ.
void TestSiteHealth::iconsDifferInShapeNotOnlyInColour() {
    const QList<NodeState> states{NodeState::Idle, NodeState::Delivering, NodeState::Waiting,
                                  NodeState::Failing, NodeState::NotInRun};
    QList<QImage> grey;
    for (NodeState state : states)
        grey << pq::nodeStateIcon(state)
                    .pixmap(QSize(16, 16), 2.0)
                    .toImage()
                    .convertToFormat(QImage::Format_ARGB32);
    // Starting b after a compares each pair once: five states give 10 pairs.
    for (qsizetype a = 0; a < grey.size(); ++a)
        for (qsizetype b = a + 1; b < grey.size(); ++b) {
            int different = 0;
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x) {
                    const QRgb p = grey[a].pixel(x, y);
                    const QRgb q = grey[b].pixel(x, y);
                    // Lightness over white, as a grey print would show it.
                    const auto light = [](QRgb c) {
                        // Blends the grey value with white by its alpha. Opaque black gives 0, a
                        // fully transparent pixel 255, and black at alpha 128 gives 255 * 127 /
                        // 255 = 127.
                        return (qGray(c) * qAlpha(c) + 255 * (255 - qAlpha(c))) / 255;
                    };
                    // Adds 1 for a pixel whose lightness differs by more than 96 of 255, so small
                    // differences in shade do not count as a shape.
                    different += qAbs(light(p) - light(q)) > 96;
                }
            QVERIFY2(
                different >= 60,
                qPrintable(
                    QStringLiteral("states %1 and %2: %3 pixels").arg(a).arg(b).arg(different)));
        }
}

std::unique_ptr<TestSiteHealth::List> TestSiteHealth::makeList(int nodes, int height) {
    auto list = std::make_unique<List>();
    list->run = std::make_unique<RunState>(list->dir.path() + QLatin1Char('/'));
    list->tree = std::make_unique<QTreeWidget>();
    list->tree->setHeaderHidden(true);
    list->tree->resize(200, height);
    list->inRun.assign(size_t(nodes), true);
    for (int i = 0; i < nodes; ++i)
        list->tree->addTopLevelItem(
            new QTreeWidgetItem(QStringList{QStringLiteral("site %1").arg(i)}));
    // The callbacks keep this plain pointer. The List lives on the heap and does not move when the
    // unique_ptr is returned, whereas a reference to the local `list` would dangle.
    List* l = list.get();
    l->view = new pq::SiteHealthView(
        l->tree.get(), [l]() -> const RunState& { return *l->run; },
        [l](int slot) { return slot < int(l->inRun.size()) && l->inRun[size_t(slot)]; },
        l->tree.get());
    // The view writes the nodes on screen, so the tree needs a real size and layout before a test
    // counts writes.
    l->tree->show();
    if (!QTest::qWaitForWindowExposed(l->tree.get()))
        qWarning("tree not exposed");
    return list;
}

// A working, a failing, a held and a switched-off site, each as its node shows it.
void TestSiteHealth::nodesShowTheirSitesState() {
    auto list = makeList(4);
    RunState& run = *list->run;
    // Site 3 also gets no look below, so its node must take its state from the run flag alone.
    list->inRun[3] = false;
    for (int cycle = 0; cycle < 3; ++cycle) {
        const QDateTime now = T0.addSecs(cycle);
        look(run, 0, {.lines = 2}, now);
        look(run, 1, {.failures = {Failure}}, now);
        // Delivers 5 lines in the first cycle and is held in the other two, so its last conversion
        // has to stay at T0 while the clock goes on.
        look(run, 2, {.lines = cycle == 0 ? 5 : 0, .held = cycle > 0}, now);
        list->view->refresh();
    }
    const NodeState expected[] = {NodeState::Delivering, NodeState::Failing, NodeState::Waiting,
                                  NodeState::NotInRun};
    for (int i = 0; i < 4; ++i) {
        const QTreeWidgetItem* item = list->tree->topLevelItem(i);
        const QString words = pq::nodeStateText(run.site(i), list->inRun[size_t(i)]);
        QCOMPARE(shownState(item), expected[i]);
        // Icons have equal cache keys when they share their data, so nodeStateIcon() has to hand
        // out the same icon for a state each time and not draw a new one.
        QCOMPARE(item->icon(0).cacheKey(), pq::nodeStateIcon(expected[i]).cacheKey());
        QCOMPARE(item->data(0, Qt::AccessibleDescriptionRole).toString(), words);
        QCOMPARE(tooltipText(item), words);
        // The name stays the site's name.
        QCOMPARE(item->text(0), QStringLiteral("site %1").arg(i));
    }
    // Three cycles of 2 lines each.
    QVERIFY(tooltipText(list->tree->topLevelItem(0)).contains(QStringLiteral("6줄")));
    QVERIFY(tooltipText(list->tree->topLevelItem(1))
                .endsWith(QStringLiteral("현재 오류 (3회 연속): ") + Failure));
    QVERIFY(tooltipText(list->tree->topLevelItem(2))
                .contains(QStringLiteral("마지막 변환: 2024-03-05 14:07:09")));
}

// A cycle in which one site changed writes that node alone; a cycle that changed nothing
// writes none.
void TestSiteHealth::onlyChangedNodesAreWritten() {
    auto list = makeList(5);
    RunState& run = *list->run;
    list->view->refresh();
    // The counter adds up until it is reset: 5 nodes here, then 10 once each site has had its
    // first look and left Idle.
    QCOMPARE(list->view->nodesWritten(), 5);
    for (int i = 0; i < 5; ++i)
        look(run, i, {.lines = 1});
    list->view->refresh();
    QCOMPARE(list->view->nodesWritten(), 10);

    // Watches the model itself, so a write that the view's own counter missed would still be seen.
    QSignalSpy changes(list->tree->model(), &QAbstractItemModel::dataChanged);
    list->view->resetNodesWritten();
    for (int i = 0; i < 5; ++i)
        look(run, i, {}, T0.addSecs(1)); // nothing new anywhere
    list->view->refresh();
    QCOMPARE(list->view->nodesWritten(), 0);
    QCOMPARE(changes.count(), 0);

    look(run, 3, {.failures = {Failure}}, T0.addSecs(2));
    list->view->refresh();
    QCOMPARE(list->view->nodesWritten(), 1);
    // Writing one node may signal several changes, one for each role set, so the test checks the
    // row of each signal and not their number.
    for (const QList<QVariant>& change : changes)
        QCOMPARE(change.at(0).toModelIndex().row(), 3);
    QCOMPARE(shownState(list->tree->topLevelItem(3)), NodeState::Failing);

    // Taken out of the run: the state changes without a new look.
    list->inRun[4] = false;
    // The flag is asked for again on each refresh. The counter was not reset after the failing
    // node, hence 2 below.
    list->view->refresh();
    QCOMPARE(list->view->nodesWritten(), 2);
    QCOMPARE(shownState(list->tree->topLevelItem(4)), NodeState::NotInRun);
}

// With more sites than the list shows, a cycle writes the nodes on screen; the others are
// written when they scroll into view.
void TestSiteHealth::onlyVisibleNodesAreWritten() {
    auto list = makeList(200, 120);
    RunState& run = *list->run;
    // Gives all 200 nodes something to show, so a node left unwritten was skipped for being off
    // screen and not for lack of change.
    for (int i = 0; i < 200; ++i)
        look(run, i, {.failures = {Failure}});
    list->view->resetNodesWritten();
    list->view->refresh();
    const int onScreen = list->view->nodesWritten();
    // The bounds are loose because the row height depends on style and font; 20 is still far below
    // 200.
    QVERIFY2(onScreen > 0 && onScreen < 20, qPrintable(QString::number(onScreen)));
    QCOMPARE(shownState(list->tree->topLevelItem(0)), NodeState::Failing);
    QTreeWidgetItem* lastNode = list->tree->topLevelItem(199);
    QVERIFY(lastNode->toolTip(0).isEmpty());

    list->view->resetNodesWritten();
    // No refresh() follows: scrolling by itself has to get the newly visible nodes written.
    list->tree->scrollToItem(lastNode);
    QCOMPARE(shownState(lastNode), NodeState::Failing);
    QCOMPARE(tooltipText(lastNode), pq::nodeStateText(run.site(199), true));
    // One more than before is allowed, since a scrolled list can show part of a row at both edges.
    QVERIFY(list->view->nodesWritten() <= onScreen + 1);
}

// A removed site takes its state along: the nodes after it keep showing their own.
void TestSiteHealth::removedNodeTakesItsStateAlong() {
    auto list = makeList(3);
    RunState& run = *list->run;
    look(run, 0, {.lines = 1});
    look(run, 1, {.failures = {Failure}});
    look(run, 2, {.held = true});
    list->view->refresh();
    // The node, the slot and the run flag go together before the next refresh(). With one of them
    // left behind, the later nodes would show a neighbour's state.
    delete list->tree->topLevelItem(0);
    run.removeSite(0);
    list->inRun.erase(list->inRun.begin());
    list->view->refresh();
    QCOMPARE(shownState(list->tree->topLevelItem(0)), NodeState::Failing);
    QCOMPARE(shownState(list->tree->topLevelItem(1)), NodeState::Waiting);
    QCOMPARE(list->tree->topLevelItem(0)->text(0), QStringLiteral("site 1"));
}

QTEST_MAIN(TestSiteHealth)
#include "tst_sitehealth.moc"
