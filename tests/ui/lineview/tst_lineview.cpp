/*
 * Tests LineOverlay, which lays edits over a shared, constant LineStore, and LineView, which shows
 * and edits such a store. The overlay is checked by itself first, against tables and a plain list.
 * The view is then driven through keys, mouse, input-method events and the clipboard, and its
 * painting is compared as images. Edits must change what the view returns and never the store, so
 * many tests end by comparing both. A paint may change the scroll range afterwards, so tests that
 * depend on the range paint through paintedViewport() first.
 */
#include "ui/lineview.h"

#include "ui/appsetup.h"

#include "platform/codepage.h"

#include "support/texts.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using pq::LineOverlay;
using pq::LineStore;
using pq::LineView;
using pq::SharedLines;
using pq::test::storeOf;
using Position = LineView::Position;

// One call of LineOverlay::replace(): `count` lines from `first` on make way for `lines`. A count
// of 0 inserts, and an empty list deletes. Positions refer to the text as the edits before it left
// it, not to the store.
struct Edit {
    qsizetype first;
    qsizetype count;
    QStringList lines;
};

// Data tables carry these types in their columns, and QVariant has to know them for that.
Q_DECLARE_METATYPE(QList<Edit>)
Q_DECLARE_METATYPE(Position)
Q_DECLARE_METATYPE(LineStore::Encoding)

namespace {

QString numbered(qsizetype i) {
    // The padded index makes each line distinct, so a line read from the wrong place shows up.
    // Index 100 gives 0000100,센서,3, as 100 % 97 is 3.
    return QStringLiteral("%1,센서,%2").arg(i, 7, 10, QLatin1Char('0')).arg(i % 97);
}

// A store of `n` distinct lines in code page 949, built as the source reader
// builds one: one buffer and a span per line.
SharedLines numberedStore(qsizetype n) {
    QByteArray bytes;
    std::vector<LineStore::Span> spans;
    spans.reserve(size_t(n));
    for (qsizetype i = 0; i < n; ++i) {
        // A span is the byte range from a line's first byte up to, not including, its end. The
        // line break goes into the buffer after the span is taken: the first line has 14 bytes in
        // this code page, so its span is 0 to 14 and the next begins at 16.
        const qsizetype begin = bytes.size();
        pq::ansi::encodeAppend(numbered(i), bytes);
        spans.push_back({begin, bytes.size()});
        bytes += "\r\n";
    }
    return std::make_shared<const LineStore>(LineStore::Encoding::Ansi, std::move(bytes),
                                             std::move(spans));
}

QStringList linesOf(const LineView& view) {
    QStringList out;
    for (qsizetype i = 0; i < view.lineCount(); ++i)
        out << view.lineText(i);
    return out;
}

QStringList linesOf(const LineOverlay& overlay) {
    QStringList out;
    for (qsizetype i = 0; i < overlay.lineCount(); ++i)
        out << overlay.line(i);
    return out;
}

bool isBlank(const QImage& image) {
    // Blank means one colour throughout, whatever that colour is. The image must have at least one
    // pixel.
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first)
                return false;
    return true;
}

// What a paint shows, with the scroll-bar update that the paint queued applied.
QImage paintedViewport(LineView& view) {
    // grab() paints at once. Only this view's queued calls are delivered afterwards, so no other
    // pending event gets in between. The image shows the state before that update; scroll bar
    // ranges read after this function are the new ones.
    QImage image = view.viewport()->grab().toImage();
    QCoreApplication::sendPostedEvents(&view, QEvent::MetaCall);
    return image;
}

// The entries of the view's context menu, by their translated Qt text (without the key).
QAction* menuEntry(QMenu* menu, const char* text) {
    // Looks the text up in the same translation context as the menu, so it finds the entry with or
    // without a translation installed. What follows the tab in an action's text is its shortcut
    // and is cut off. The result is null if no entry matches.
    const QString label = QCoreApplication::translate("QWidgetTextControl", text);
    for (QAction* action : menu->actions())
        if (!action->isSeparator() && action->text().section(QLatin1Char('\t'), 0, 0) == label)
            return action;
    return nullptr;
}

// Opens the view's menu as a right click does and answers it once it is up.
QMenu* openContextMenu(LineView& view) {
    const QPoint at(10, 5);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(view.viewport(), &event);
    // The event call has to return while the menu is still up, otherwise there would be no active
    // popup to find here. Null means that no menu opened.
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// Lines are drawn from the widget's font; the window uses an 11-pixel font.
void setUpView(LineView& view, QSize size = {360, 240}) {
    QFont f = view.font();
    // A size in pixels keeps the line height, and so the number of rows on screen, independent of
    // the screen's resolution.
    f.setPixelSize(11);
    view.setFont(f);
    view.resize(size);
}

// The most resident memory the process has held since the last reset, in bytes; the reset
// sets it to what is resident now. -1 where the kernel does not tell.
qint64 peakResident() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The kernel gives the value in kB after the label. From "VmHWM:   5120 kB", dropping the 6
    // characters of the label and taking the first word leaves 5120, times 1024 is 5242880 bytes.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

bool resetPeakResident() {
    // Linux resets the peak when 5 is written to this file. False means that it could not be
    // opened or written, and the peak then still includes what came before.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace

class TestLineView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void overlayAppliesEdits_data();
    void overlayAppliesEdits();
    void overlayFollowsRandomEdits();
    void firstEditDoesNotCopyTheStore();

    void fillsFromStoreInOneCall_data();
    void fillsFromStoreInOneCall();
    void setLinesDropsEditsAndScrollsToTop();
    void clearEmptiesTheView();

    void typedEditsChangeOnlyTheView_data();
    void typedEditsChangeOnlyTheView();
    void inputMethodCommitsKorean();
    void readOnlyIgnoresEdits();

    void copiesSelection_data();
    void copiesSelection();
    void selectAllCopiesEverything();
    void cutAndPaste();
    void mouseClickAndDragSelect();

    void scrollToEndPaintsLastLines();
    void horizontalRangeCoversLongLines();
    void koreanRenders();
    void caretDrawnOnlyWhileFocused();
    void giantLineCostsWhatItShows_data();
    void giantLineCostsWhatItShows();

    void contextMenuFollowsState_data();
    void contextMenuFollowsState();
    void contextMenuCopiesAndSelectsAll();
    void contextMenuInQtsKorean();

private:
    // Made anew for each test and each data row, and removed with its contents in cleanup().
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLineView::initTestCase() {
    // A steady caret, so what is painted does not depend on when.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
}

void TestLineView::init() {
    // Nothing here writes files; a private working folder keeps it that way for
    // anything that would write relative to it.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
    // The clipboard outlives a test. Without this, a row that expects Paste to be disabled would
    // depend on what ran before it.
    QGuiApplication::clipboard()->clear();
}

void TestLineView::cleanup() {
    m_dir.reset();
}

// --- the overlay ------------------------------------------------------------

void TestLineView::overlayAppliesEdits_data() {
    QTest::addColumn<QStringList>("store");
    QTest::addColumn<QList<Edit>>("edits");
    QTest::addColumn<QStringList>("expected");
    // What isEdited() has to say, which is not the same as whether the text differs from the
    // store; two rows below show the difference.
    QTest::addColumn<bool>("edited");

    const QStringList abcde{"a", "b", "c", "d", "e"};
    QTest::newRow("replace one line")
        << abcde << QList<Edit>{{2, 1, {"X"}}} << QStringList{"a", "b", "X", "d", "e"} << true;
    QTest::newRow("insert at start") << abcde << QList<Edit>{{0, 0, {"X", "Y"}}}
                                     << QStringList{"X", "Y", "a", "b", "c", "d", "e"} << true;
    QTest::newRow("insert at end")
        << abcde << QList<Edit>{{5, 0, {"X"}}} << QStringList{"a", "b", "c", "d", "e", "X"} << true;
    QTest::newRow("delete lines") << abcde << QList<Edit>{{1, 3, {}}} << QStringList{"a", "e"}
                                  << true;
    QTest::newRow("delete all, then type")
        << abcde << QList<Edit>{{0, 5, {}}, {0, 0, {"Z"}}} << QStringList{"Z"} << true;
    // After the first edit the lines are a, X, Y, Z, b and so on. Index 2 is then inside the
    // edited run, so M has to split it between X and Y.
    QTest::newRow("insert into an edited run")
        << abcde << QList<Edit>{{1, 0, {"X", "Y", "Z"}}, {2, 0, {"M"}}}
        << QStringList{"a", "X", "M", "Y", "Z", "b", "c", "d", "e"} << true;
    QTest::newRow("rewrite inside an edited run")
        << abcde << QList<Edit>{{1, 0, {"X", "Y", "Z"}}, {2, 1, {"y"}}}
        << QStringList{"a", "X", "y", "Z", "b", "c", "d", "e"} << true;
    QTest::newRow("one edit over store and edited pieces")
        << abcde << QList<Edit>{{1, 1, {"X"}}, {3, 1, {"Y"}}, {1, 3, {"P", "Q"}}}
        << QStringList{"a", "P", "Q", "e"} << true;
    // The text is the store's again, but the line c now comes from the edit, so the overlay counts
    // as edited. It does not compare texts.
    QTest::newRow("split a line, then join it back")
        << abcde << QList<Edit>{{2, 1, {"c", ""}}, {2, 2, {"c"}}} << abcde << true;
    // Here the only edited line is deleted again. What remains is store lines alone, in order, so
    // the overlay is no longer edited.
    QTest::newRow("insert and delete leaves the store as it was")
        << abcde << QList<Edit>{{2, 0, {"X"}}, {2, 1, {}}} << abcde << false;
    // Two empty lines must count as two, not as no text.
    QTest::newRow("empty lines are lines")
        << abcde << QList<Edit>{{0, 5, {"", ""}}} << QStringList{"", ""} << true;
    QTest::newRow("edit an empty store")
        << QStringList{} << QList<Edit>{{0, 0, {"X"}}, {1, 0, {"Y"}}} << QStringList{"X", "Y"}
        << true;
    QTest::newRow("no edit") << abcde << QList<Edit>{} << abcde << false;
}

void TestLineView::overlayAppliesEdits() {
    QFETCH(QStringList, store);
    QFETCH(QList<Edit>, edits);
    QFETCH(QStringList, expected);
    QFETCH(bool, edited);

    const SharedLines lines = storeOf(store);
    LineOverlay overlay(lines);
    for (const Edit& e : edits)
        overlay.replace(e.first, e.count, e.lines);

    QCOMPARE(linesOf(overlay), expected);
    QCOMPARE(overlay.lineCount(), expected.size());
    QCOMPARE(overlay.isEdited(), edited);
    // Compares pointers: the overlay must still hold the very store it was given, not a copy. The
    // check after it shows that the store's text is unchanged as well.
    QCOMPARE(overlay.store(), lines);
    QCOMPARE(lines->lines(), store);
}

// Many random edits against a plain list: piece splitting and merging at every
// kind of boundary, and line lookup after each.
void TestLineView::overlayFollowsRandomEdits() {
    QStringList model;
    for (int i = 0; i < 60; ++i)
        model << QStringLiteral("s%1").arg(i);
    LineOverlay overlay(storeOf(model));
    // The fixed seed makes each run play the same edits, so a failure at some step can be
    // repeated.
    QRandomGenerator random(20240101);

    for (int step = 0; step < 3000; ++step) {
        // The upper bound is excluded, hence the + 1: `first` may equal the size, which inserts at
        // the end.
        const qsizetype first = random.bounded(int(model.size()) + 1);
        // Never takes more lines than there are from `first` on. With 10 lines and first at 8, two
        // remain, so the count is 0, 1 or 2.
        const qsizetype count =
            random.bounded(int(std::min<qsizetype>(4, model.size() - first)) + 1);
        QStringList added;
        // Up to 3 lines come in while up to 4 go, so the list tends to shrink and the edits also
        // meet very short and empty texts.
        const int n = random.bounded(4);
        for (int j = 0; j < n; ++j)
            added << QStringLiteral("e%1.%2").arg(step).arg(j);

        overlay.replace(first, count, added);
        model.erase(model.begin() + first, model.begin() + first + count);
        for (int j = 0; j < n; ++j)
            model.insert(first + j, added[j]);

        QCOMPARE(overlay.lineCount(), model.size());
        // Reading all lines is kept to every 50th step and the last 49. The other steps look up a
        // single line, which tests the search right after a fresh edit.
        if (step % 50 == 0 || step > 2950)
            QCOMPARE(linesOf(overlay), model);
        else if (!model.isEmpty()) {
            // bounded() needs a limit above zero, hence the check for an empty list. The probes
            // draw from the same generator as the edits, so changing how often they run changes
            // the edits that follow.
            const qsizetype probe = random.bounded(int(model.size()));
            QCOMPARE(overlay.line(probe), model[probe]);
        }
    }
    QCOMPARE(linesOf(overlay), model);
}

void TestLineView::firstEditDoesNotCopyTheStore() {
    const SharedLines store = numberedStore(1'000'000);
    LineView view;
    setUpView(view);
    view.setLines(store);
    // At column 0 the typed X lands in front of the line's own text. The line is in the middle of
    // the store, with half a million lines on either side.
    view.setCaret({500'000, 0});
    QTest::keyClicks(&view, "X");

    QCOMPARE(view.lineCount(), 1'000'000);
    QCOMPARE(view.lineText(500'000), "X" + numbered(500'000));
    QCOMPARE(view.lineText(499'999), numbered(499'999));
    QCOMPARE(view.lineText(999'999), numbered(999'999));
    // lines() gives back the store as it was set. The edited text is reached through lineText()
    // and toPlainText().
    QCOMPARE(view.lines(), store);
    QCOMPARE(store->line(500'000), numbered(500'000));

    // Measured on the overlay: the edit is one line laid over two runs of the store.
    LineOverlay overlay(store);
    overlay.replace(500'000, 1, {"X"});
    QCOMPARE(overlay.pieceCount(), 3);
    // Writing an edited line again, as each further key does, must replace it in its own piece. If
    // each write added pieces, lookup would slow down with the length of the typing.
    overlay.replace(500'000, 1, {"XY"});
    overlay.replace(500'000, 1, {"XYZ"});
    QCOMPARE(overlay.pieceCount(), 3);
}

// --- filling ----------------------------------------------------------------

void TestLineView::fillsFromStoreInOneCall_data() {
    QTest::addColumn<LineStore::Encoding>("encoding");
    QTest::newRow("code page 949") << LineStore::Encoding::Ansi;
    QTest::newRow("UTF-8") << LineStore::Encoding::Utf8;
    QTest::newRow("UTF-16") << LineStore::Encoding::Utf16;
}

void TestLineView::fillsFromStoreInOneCall() {
    QFETCH(LineStore::Encoding, encoding);
    // Hangul, an empty line and plain ASCII together test the decoding, the line bounds and
    // characters of different byte lengths in each encoding.
    const QStringList text{"원본데이터", "2024-01-01,00:00:00,한글 센서,1.5", "", "plain ascii"};
    const SharedLines store = storeOf(text, encoding);

    LineView view;
    setUpView(view);
    view.setLines(store);

    QCOMPARE(view.lines(), store);
    QCOMPARE(view.lineCount(), text.size());
    QCOMPARE(linesOf(view), text);
    QCOMPARE(view.toPlainText(), text.join('\n'));
    // An index before the first or past the last line gives an empty string, so callers need not
    // check the range.
    QCOMPARE(view.lineText(-1), QString());
    QCOMPARE(view.lineText(text.size()), QString());
    QVERIFY(!isBlank(paintedViewport(view)));
}

void TestLineView::setLinesDropsEditsAndScrollsToTop() {
    LineView view;
    setUpView(view);
    view.setLines(numberedStore(1000));
    view.setCaret({900, 3});
    QTest::keyClick(&view, Qt::Key_Return);
    QVERIFY(view.verticalScrollBar()->value() > 0);
    QCOMPARE(view.lineCount(), 1001);

    const SharedLines next = storeOf({"변환데이터", "b"});
    view.setLines(next);
    QCOMPARE(view.lines(), next);
    QCOMPARE(linesOf(view), (QStringList{"변환데이터", "b"}));
    QCOMPARE(view.verticalScrollBar()->value(), 0);
    QCOMPARE(view.horizontalScrollBar()->value(), 0);
    QCOMPARE(view.caret(), Position{});
    QVERIFY(!view.hasSelection());
}

void TestLineView::clearEmptiesTheView() {
    LineView view;
    setUpView(view);
    view.setLines(storeOf({"a", "b"}));
    view.clear();

    QCOMPARE(view.lineCount(), 0);
    QCOMPARE(view.toPlainText(), QString());
    // After clear() the view holds an empty store and not a null pointer, so lines() can be used
    // without a check.
    QVERIFY(view.lines());
    QVERIFY(view.lines()->isEmpty());
    // With no lines there is no last visible one, and -1 stands for that.
    QCOMPARE(view.lastVisibleLine(), -1);
    QCOMPARE(view.verticalScrollBar()->maximum(), 0);
    QVERIFY(isBlank(paintedViewport(view)));

    // Keys that change nothing in an empty view leave it empty.
    QTest::keyClick(&view, Qt::Key_Backspace);
    QTest::keyClick(&view, Qt::Key_Delete);
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.lineCount(), 0);

    // The first key in an empty view has to make a line to type into. That line exists in the
    // overlay alone; the store stays empty.
    QTest::keyClicks(&view, "ab");
    QCOMPARE(linesOf(view), QStringList{"ab"});
    QVERIFY(view.lines()->isEmpty());
}

// --- editing ----------------------------------------------------------------

void TestLineView::typedEditsChangeOnlyTheView_data() {
    QTest::addColumn<QStringList>("store");
    QTest::addColumn<Position>("caret");
    QTest::addColumn<QTestEventList>("keys");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<Position>("caretAfter");

    const QStringList abc{"abcd", "efgh", "ij"};
    // Builds the events for a row: the listed keys in order, then the characters of `typed`. The
    // rows about caret movement end with a typed Z, which marks in the text itself where the caret
    // had gone.
    const auto keys = [](std::initializer_list<std::pair<Qt::Key, Qt::KeyboardModifiers>> list,
                         const QString& typed = {}) {
        QTestEventList events;
        for (const auto& [key, mods] : list)
            events.addKeyClick(key, mods);
        events.addKeyClicks(typed);
        return events;
    };
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;

    QTest::newRow("type in a line") << abc << Position{0, 2} << keys({}, "XY")
                                    << QStringList{"abXYcd", "efgh", "ij"} << Position{0, 4};
    QTest::newRow("enter splits a line") << abc << Position{0, 2} << keys({{Qt::Key_Return, none}})
                                         << QStringList{"ab", "cd", "efgh", "ij"} << Position{1, 0};
    QTest::newRow("enter at the end adds a line")
        << abc << Position{2, 2} << keys({{Qt::Key_Enter, none}})
        << QStringList{"abcd", "efgh", "ij", ""} << Position{3, 0};
    QTest::newRow("backspace at line start joins")
        << abc << Position{1, 0} << keys({{Qt::Key_Backspace, none}})
        << QStringList{"abcdefgh", "ij"} << Position{0, 4};
    QTest::newRow("backspace in a line")
        << abc << Position{1, 2} << keys({{Qt::Key_Backspace, none}})
        << QStringList{"abcd", "egh", "ij"} << Position{1, 1};
    QTest::newRow("backspace at the start does nothing")
        << abc << Position{0, 0} << keys({{Qt::Key_Backspace, none}}) << abc << Position{0, 0};
    QTest::newRow("delete at line end joins")
        << abc << Position{0, 4} << keys({{Qt::Key_Delete, none}}) << QStringList{"abcdefgh", "ij"}
        << Position{0, 4};
    QTest::newRow("delete at the end does nothing")
        << abc << Position{2, 2} << keys({{Qt::Key_Delete, none}}) << abc << Position{2, 2};
    // Shift+End selects cd, the first Right takes in the line break, and the second takes in e. Z
    // replaces all of it, which joins ab, Z and fgh.
    QTest::newRow("typing replaces a selection over lines")
        << abc << Position{0, 2}
        << keys({{Qt::Key_End, shift}, {Qt::Key_Right, shift}, {Qt::Key_Right, shift}}, "Z")
        << QStringList{"abZfgh", "ij"} << Position{0, 3};
    QTest::newRow("backspace removes a backward selection")
        << abc << Position{1, 1}
        << keys({{Qt::Key_Left, shift},
                 {Qt::Key_Left, shift},
                 {Qt::Key_Left, shift},
                 {Qt::Key_Backspace, none}})
        << QStringList{"abcfgh", "ij"} << Position{0, 3};
    QTest::newRow("enter replaces a selection")
        << abc << Position{0, 1} << keys({{Qt::Key_Right, shift}, {Qt::Key_Return, none}})
        << QStringList{"a", "cd", "efgh", "ij"} << Position{1, 0};
    // The selection covers columns 1 to 3. Left without Shift puts the caret at 1, the start, and
    // not one step left of the caret at 2.
    QTest::newRow("left collapses a selection to its start")
        << abc << Position{0, 1}
        << keys({{Qt::Key_Right, shift}, {Qt::Key_Right, shift}, {Qt::Key_Left, none}}, "Z")
        << QStringList{"aZbcd", "efgh", "ij"} << Position{0, 2};
    QTest::newRow("down, end") << abc << Position{0, 0}
                               << keys({{Qt::Key_Down, none}, {Qt::Key_End, none}}, "Z")
                               << QStringList{"abcd", "efghZ", "ij"} << Position{1, 5};
    QTest::newRow("home") << abc << Position{1, 3} << keys({{Qt::Key_Home, none}}, "Z")
                          << QStringList{"abcd", "Zefgh", "ij"} << Position{1, 1};
    QTest::newRow("up on the first line goes to its start")
        << abc << Position{0, 3} << keys({{Qt::Key_Up, none}}, "Z")
        << QStringList{"Zabcd", "efgh", "ij"} << Position{0, 1};
    QTest::newRow("down on the last line goes to its end")
        << abc << Position{2, 0} << keys({{Qt::Key_Down, none}}, "Z")
        << QStringList{"abcd", "efgh", "ijZ"} << Position{2, 3};
    QTest::newRow("left from a line start goes to the line before")
        << abc << Position{1, 0} << keys({{Qt::Key_Left, none}}, "Z")
        << QStringList{"abcdZ", "efgh", "ij"} << Position{0, 5};
    QTest::newRow("right from a line end goes to the line after")
        << abc << Position{0, 4} << keys({{Qt::Key_Right, none}}, "Z")
        << QStringList{"abcd", "Zefgh", "ij"} << Position{1, 1};
    QTest::newRow("ctrl+end, ctrl+home") << abc << Position{1, 1}
                                         << keys({{Qt::Key_End, Qt::ControlModifier},
                                                  {Qt::Key_Z, none},
                                                  {Qt::Key_Home, Qt::ControlModifier},
                                                  {Qt::Key_Y, none}})
                                         << QStringList{"yabcd", "efgh", "ijz"} << Position{0, 1};
    // All three lines fit on one page, so the move is cut short at the last line and, as with Down
    // there, ends at that line's end.
    QTest::newRow("page down stops at the last line")
        << abc << Position{0, 0} << keys({{Qt::Key_PageDown, none}}, "Z")
        << QStringList{"abcd", "efgh", "ijZ"} << Position{2, 3};
    QTest::newRow("backspace removes one Hangul syllable")
        << QStringList{"한글"} << Position{0, 2} << keys({{Qt::Key_Backspace, none}})
        << QStringList{"한"} << Position{0, 1};
    // Only beta goes. The space before it stays, which leaves six characters.
    QTest::newRow("ctrl+backspace removes a word")
        << QStringList{"alpha beta"} << Position{0, 10}
        << keys({{Qt::Key_Backspace, Qt::ControlModifier}}) << QStringList{"alpha "}
        << Position{0, 6};
}

void TestLineView::typedEditsChangeOnlyTheView() {
    QFETCH(QStringList, store);
    QFETCH(Position, caret);
    QFETCH(QTestEventList, keys);
    QFETCH(QStringList, expected);
    QFETCH(Position, caretAfter);

    const SharedLines lines = storeOf(store, LineStore::Encoding::Utf8);
    LineView view;
    setUpView(view);
    view.setLines(lines);
    view.setCaret(caret);
    // The view is not shown in this test; the events are sent straight to it.
    keys.simulate(&view);

    QCOMPARE(linesOf(view), expected);
    QCOMPARE(view.lineCount(), expected.size());
    QCOMPARE(view.toPlainText(), expected.join('\n'));
    QCOMPARE(view.caret(), caretAfter);
    QCOMPARE(view.lines(), lines);
    QCOMPARE(lines->lines(), store);
}

void TestLineView::inputMethodCommitsKorean() {
    LineView view;
    setUpView(view);
    view.setLines(storeOf({"데이터"}));
    view.setCaret({0, 0});
    // This query is how the platform's input method learns whether the widget takes text. It has
    // to be true here and false for a read-only view.
    QVERIFY(view.inputMethodQuery(Qt::ImEnabled).toBool());
    const QImage before = paintedViewport(view);

    QInputMethodEvent composing(QStringLiteral("하"), {});
    QApplication::sendEvent(&view, &composing);
    QCOMPARE(view.lineText(0), "데이터"); // a composition is shown, not yet text
    // The text is unchanged, so only the picture can show that the composition is drawn.
    QVERIFY(paintedViewport(view) != before);

    // This event carries a commit string and no composition text, so it both ends the composition
    // and inserts the character. The two commits add one and two characters, which puts the caret
    // at column 3.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("한"));
    QApplication::sendEvent(&view, &commit);
    QInputMethodEvent next;
    next.setCommitString(QStringLiteral("글 "));
    QApplication::sendEvent(&view, &next);

    QCOMPARE(view.lineText(0), "한글 데이터");
    QCOMPARE(view.caret(), (Position{0, 3}));
    QCOMPARE(view.inputMethodQuery(Qt::ImSurroundingText).toString(), "한글 데이터");
    QCOMPARE(view.inputMethodQuery(Qt::ImCursorPosition).toInt(), 3);
    QCOMPARE(view.lines()->line(0), "데이터");
}

void TestLineView::readOnlyIgnoresEdits() {
    const QStringList text{"abcd", "efgh"};
    LineView view;
    setUpView(view);
    view.setLines(storeOf(text));
    view.setReadOnly(true);
    QVERIFY(view.isReadOnly());
    QVERIFY(!view.inputMethodQuery(Qt::ImEnabled).toBool());

    view.setCaret({0, 2});
    QTest::keyClicks(&view, "xyz");
    QTest::keyClick(&view, Qt::Key_Return);
    QTest::keyClick(&view, Qt::Key_Backspace);
    QTest::keyClick(&view, Qt::Key_Delete);
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("한"));
    QApplication::sendEvent(&view, &commit);
    QGuiApplication::clipboard()->setText("pasted");
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(linesOf(view), text);

    // Still selectable and copyable; cut copies nothing away.
    QTest::keyClick(&view, Qt::Key_Down, Qt::ShiftModifier);
    // The Shift+Down above selects from column 2 of the first line to column 2 of the second. A
    // cut here must remove nothing.
    QTest::keyClick(&view, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(linesOf(view), text);
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), "cd\nef");

    // The selection made while read-only is still there, so Z replaces cd, the break and ef,
    // leaving abZgh.
    view.setReadOnly(false);
    QTest::keyClicks(&view, "Z");
    QCOMPARE(linesOf(view), (QStringList{"abZgh"}));
}

// --- selection and clipboard -------------------------------------------------

void TestLineView::copiesSelection_data() {
    QTest::addColumn<Position>("caret");
    QTest::addColumn<QTestEventList>("keys");
    QTest::addColumn<QString>("copied");

    // Holds Shift for each key, so the caret moves while the selection's other end stays where the
    // row put it.
    const auto shifted = [](std::initializer_list<Qt::Key> list) {
        QTestEventList events;
        for (Qt::Key key : list)
            events.addKeyClick(key, Qt::ShiftModifier);
        return events;
    };
    QTest::newRow("within a line")
        << Position{0, 1} << shifted({Qt::Key_Right, Qt::Key_Right}) << "lp";
    QTest::newRow("to the line end") << Position{0, 3} << shifted({Qt::Key_End}) << "ha";
    QTest::newRow("over a line break")
        << Position{0, 3} << shifted({Qt::Key_End, Qt::Key_Right, Qt::Key_Right}) << "ha\n베";
    // The steps go over o, then the break before it, then the break before the empty line. The
    // text still comes out in reading order although it was selected backwards.
    QTest::newRow("backwards over lines")
        << Position{3, 1} << shifted({Qt::Key_Left, Qt::Key_Left, Qt::Key_Left}) << "\n\no";
    // Three steps down from the start of the first line end at the start of the last. The empty
    // line adds only its break, hence two breaks at the end.
    QTest::newRow("whole middle lines")
        << Position{0, 0} << shifted({Qt::Key_Down, Qt::Key_Down, Qt::Key_Down})
        << "alpha\n베타\n\n";
    QTest::newRow("to the start of the view") << Position{1, 1} << shifted({Qt::Key_Home}) << "베";
}

void TestLineView::copiesSelection() {
    QFETCH(Position, caret);
    QFETCH(QTestEventList, keys);
    QFETCH(QString, copied);

    LineView view;
    setUpView(view);
    view.setLines(storeOf({"alpha", "베타", "", "omega"}, LineStore::Encoding::Ansi));
    view.setCaret(caret);
    keys.simulate(&view);
    QCOMPARE(view.selectedText(), copied);

    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), copied);
    // Copying must leave the lines as they are, unlike a cut.
    QCOMPARE(view.lineCount(), 4);
}

void TestLineView::selectAllCopiesEverything() {
    const QStringList text{"2024-01-01,00:00:00,1.5", "한글,2.5", "", "last"};
    LineView view;
    setUpView(view);
    view.setLines(storeOf(text, LineStore::Encoding::Ansi));

    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    QVERIFY(view.hasSelection());
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), text.join('\n'));

    // Nothing selected: copy leaves the clipboard alone.
    QTest::keyClick(&view, Qt::Key_Right);
    QVERIFY(!view.hasSelection());
    QGuiApplication::clipboard()->setText("kept");
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), "kept");

    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    // Typing over a full selection leaves one line in the view, while the store below still has
    // all four.
    QTest::keyClicks(&view, "x");
    QCOMPARE(linesOf(view), QStringList{"x"});
    QCOMPARE(view.lines()->lines(), text);
}

void TestLineView::cutAndPaste() {
    LineView view;
    setUpView(view);
    view.setLines(storeOf({"abcd", "efgh"}));

    view.setCaret({0, 1});
    // The second argument keeps the selection's start where the call before put it and moves only
    // the caret.
    view.setCaret({1, 2}, true);
    QTest::keyClick(&view, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), "bcd\nef");
    QCOMPARE(linesOf(view), QStringList{"agh"});

    // Any line break in pasted text splits lines.
    QGuiApplication::clipboard()->setText("1\r\n2\r3\n4");
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(linesOf(view), (QStringList{"a1", "2", "3", "4gh"}));
    QCOMPARE(view.caret(), (Position{3, 1}));
}

void TestLineView::mouseClickAndDragSelect() {
    LineView view;
    setUpView(view);
    view.setLines(storeOf({"first line", "second line", "third"}));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QWidget* port = view.viewport();
    const int lh = view.fontMetrics().lineSpacing();
    // Aims at the middle of row r, so rounding at a row's edge cannot hit a neighbour. It relies
    // on the view starting at the top and spacing its rows by the font's line spacing.
    const auto row = [lh](int r, int x) { return QPoint(x, r * lh + lh / 2); };

    // Right of a line's end puts the caret at its end; left of its start, at its start.
    QTest::mouseClick(port, Qt::LeftButton, {}, row(1, port->width() - 2));
    // 11 is the length of "second line", so the caret stops at the end of the text although the
    // click was far to the right of it.
    QCOMPARE(view.caret(), (Position{1, 11}));
    QTest::mouseClick(port, Qt::LeftButton, {}, row(2, 0));
    QCOMPARE(view.caret(), (Position{2, 0}));
    // Below the last line is the last line.
    QTest::mouseClick(port, Qt::LeftButton, {}, row(8, 0));
    QCOMPARE(view.caret(), (Position{2, 0}));

    // The press sets the fixed end of the selection at the start of the first line. The move with
    // the button held carries the caret to the end of the second.
    QTest::mousePress(port, Qt::LeftButton, {}, row(0, 1));
    QTest::mouseMove(port, row(1, port->width() - 2));
    QTest::mouseRelease(port, Qt::LeftButton, {}, row(1, port->width() - 2));
    QCOMPARE(view.selectedText(), "first line\nsecond line");

    // Extends from the point of the earlier press, so the first two lines stay selected and the
    // third is added.
    QTest::mouseClick(port, Qt::LeftButton, Qt::ShiftModifier, row(2, port->width() - 2));
    QCOMPARE(view.selectedText(), "first line\nsecond line\nthird");

    // A few pixels past the l, which is inside the word "line", so the double click has to find
    // the word's bounds on both sides.
    const int wordX = view.fontMetrics().horizontalAdvance("second l") + 3;
    QTest::mouseDClick(port, Qt::LeftButton, {}, row(1, wordX));
    QCOMPARE(view.selectedText(), "line");
}

// --- drawing ----------------------------------------------------------------

void TestLineView::scrollToEndPaintsLastLines() {
    const qsizetype n = 1'000'000;
    const SharedLines store = numberedStore(n);
    LineView view;
    setUpView(view);
    view.setLines(store);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QImage firstScreen = paintedViewport(view);
    QVERIFY(!isBlank(firstScreen));

    QScrollBar* bar = view.verticalScrollBar();
    const int rows = view.viewport()->height() / view.fontMetrics().lineSpacing();
    QVERIFY(rows > 3);
    // The range ends where the last line sits in the bottom whole row. With 18 rows, say, that is
    // 999,982, and the lines shown run from there to 999,999.
    QCOMPARE(bar->maximum(), n - rows);
    bar->setValue(bar->maximum());
    QCOMPARE(view.firstVisibleLine(), n - rows);
    QCOMPARE(view.lastVisibleLine(), n - 1);
    QCOMPARE(view.lineText(view.lastVisibleLine()), store->line(n - 1));
    QCOMPARE(view.lineText(view.lastVisibleLine()), numbered(n - 1));

    const QImage lastScreen = paintedViewport(view);
    QVERIFY(lastScreen != firstScreen);
    // The bottom row holds the last line.
    const int lh = view.fontMetrics().lineSpacing();
    // The image is in device pixels and the line height in logical ones, so the bottom row's place
    // and height are scaled by this ratio before the copy.
    const qreal dpr = lastScreen.devicePixelRatio();
    QVERIFY(!isBlank(
        lastScreen.copy(QRectF(0, (rows - 1) * lh * dpr, lastScreen.width(), lh * dpr).toRect())));

    // The end of the big view paints exactly what a view of only those lines
    // paints at its top.
    QStringList tail;
    for (qsizetype i = view.firstVisibleLine(); i < n; ++i)
        tail << numbered(i);
    LineView small;
    setUpView(small);
    small.setLines(storeOf(tail, LineStore::Encoding::Utf8));
    small.show();
    QVERIFY(QTest::qWaitForWindowExposed(&small));
    // The images can be equal only if both viewports have the same size. The two stores use
    // different encodings, so the comparison also shows that painting does not depend on the
    // encoding.
    QCOMPARE(small.viewport()->size(), view.viewport()->size());
    QCOMPARE(paintedViewport(small), lastScreen);

    // Ctrl+End from the top lands on the last line as well.
    bar->setValue(0);
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(bar->value(), bar->maximum());
    // The caret goes past the last character, so its column is the line's length.
    QCOMPARE(view.caret(), (Position{n - 1, numbered(n - 1).size()}));
}

void TestLineView::horizontalRangeCoversLongLines() {
    const QString longLine = QString("가나다,1.2345,").repeated(40);
    LineView view;
    setUpView(view);
    view.setLines(storeOf({"short", longLine, "end"}, LineStore::Encoding::Ansi));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(view.horizontalScrollBar()->isVisible());
    // The vertical bar shows although three lines fit the height, so a view's viewport does not
    // change its width with the number of lines.
    QVERIFY(view.verticalScrollBar()->isVisible());

    const QImage left = paintedViewport(view);
    QScrollBar* bar = view.horizontalScrollBar();
    const int longWidth = view.fontMetrics().horizontalAdvance(longLine);
    // At the far end of the range the end of the line must be in view, which takes at least its
    // width less the viewport's. The view may add a margin, so more is allowed.
    QVERIFY2(bar->maximum() >= longWidth - view.viewport()->width(),
             qPrintable(QString::number(bar->maximum())));
    bar->setValue(bar->maximum());
    const QImage right = paintedViewport(view);
    QVERIFY(right != left);
    QVERIFY(!isBlank(right));

    // Short lines only: nothing to scroll sideways.
    LineView narrow;
    setUpView(narrow);
    narrow.setLines(storeOf({"a", "b"}));
    narrow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&narrow));
    // The paint is what settles the horizontal range, so it has to come before the range is read.
    paintedViewport(narrow);
    QCOMPARE(narrow.horizontalScrollBar()->maximum(), 0);

    // A long line deep in a big store widens the range once it comes into view.
    QStringList many;
    for (int i = 0; i < 5000; ++i)
        many << (i == 4000 ? longLine : QString::number(i));
    LineView deep;
    setUpView(deep);
    deep.setLines(storeOf(many, LineStore::Encoding::Utf8));
    deep.show();
    QVERIFY(QTest::qWaitForWindowExposed(&deep));
    deep.verticalScrollBar()->setValue(3990);
    paintedViewport(deep);
    QVERIFY(deep.horizontalScrollBar()->maximum() >= longWidth - deep.viewport()->width());
}

void TestLineView::koreanRenders() {
    // Equal-length Hangul lines must paint differently: missing glyphs would
    // all be the same box.
    const auto paint = [](const QString& text) {
        // A new view of the same size for each text, so that the two images differ in the text
        // alone.
        LineView view;
        setUpView(view);
        QFont f = view.font();
        // The second family can supply the Hangul if the first is absent or has no glyphs for it.
        f.setFamilies({"Tahoma", "NanumGothic"});
        view.setFont(f);
        view.setLines(storeOf({text}, LineStore::Encoding::Ansi));
        return paintedViewport(view);
    };
    const QImage a = paint("가나다라");
    const QImage b = paint("마바사아");
    QVERIFY(!isBlank(a));
    QVERIFY(!isBlank(b));
    QVERIFY(a != b);
}

void TestLineView::caretDrawnOnlyWhileFocused() {
    QWidget window;
    // Takes the focus away from the view. Without another widget to hold it, the unfocused picture
    // could not be taken in an active window.
    auto* other = new QLineEdit(&window);
    auto* view = new LineView(&window);
    setUpView(*view);
    view->move(0, 30);
    view->setLines(storeOf({"abc", "def"}));
    QCOMPARE(view->focusPolicy(), Qt::StrongFocus);
    window.resize(400, 300);
    window.show();
    // Keyboard focus takes effect only in an active window, so waiting for it to be exposed would
    // not be enough.
    QVERIFY(QTest::qWaitForWindowActive(&window));

    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    const QImage unfocused = paintedViewport(*view);

    view->setFocus();
    QTRY_VERIFY(view->hasFocus());
    const QImage focused = paintedViewport(*view);
    QVERIFY(focused != unfocused);

    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    // Equality with the first picture shows that the caret is wiped completely and that nothing
    // else changed with the focus.
    QCOMPARE(paintedViewport(*view), unfocused);
}

void TestLineView::giantLineCostsWhatItShows_data() {
    QTest::addColumn<QByteArray>("bytes"); // one line, as a source file's bytes hold it
    QTest::addColumn<LineStore::Encoding>("encoding");
    QTest::addColumn<QString>("tail");     // its last three characters
    QTest::addColumn<qsizetype>("length"); // in UTF-16 units

    const QByteArray head("a,b,c,");
    const qsizetype n = 20'000'000;
    // The head has 6 characters and the tail 3, which makes 20,000,009. In this code page each
    // Hangul character takes two bytes, so the length in bytes is larger and could not stand in
    // for it.
    QTest::newRow("20,000,000 characters, code page 949")
        << head + QByteArray(n, 'x') + pq::ansi::encode(QStringLiteral("끝이다"))
        << LineStore::Encoding::Ansi << QStringLiteral("끝이다") << 6 + n + 3;
    // The character outside the BMP takes two units.
    QTest::newRow("20,000,000 characters, UTF-8")
        << head + QByteArray(n, 'x') + QStringLiteral("끝😀다").toUtf8() << LineStore::Encoding::Utf8
        << QStringLiteral("끝😀다") << 6 + n + 4;
    // Four units at the end, because the middle character is a surrogate pair: 5,000,004 units in
    // all and twice as many bytes. utf16() gives them in the machine's byte order.
    const QString wide = QString(5'000'000, QLatin1Char('y')) + QStringLiteral("끝😀다");
    QTest::newRow("5,000,000 characters, UTF-16")
        << QByteArray(reinterpret_cast<const char*>(wide.utf16()), wide.size() * 2)
        << LineStore::Encoding::Utf16 << QStringLiteral("끝😀다") << wide.size();
    // What a crashed or preallocating logger leaves: 8 MB of zero bytes, no line break.
    QTest::newRow("8 MB of zero bytes") << QByteArray(8 << 20, '\0') << LineStore::Encoding::Ansi
                                        << QString(3, QChar(0)) << qsizetype(8 << 20);
}

// A line of millions of characters is laid out only where it is on screen: painting it,
// going to its end and selecting there take no memory in proportion to its length, and
// the view still scrolls sideways over all of it.
void TestLineView::giantLineCostsWhatItShows() {
    QFETCH(QByteArray, bytes);
    QFETCH(LineStore::Encoding, encoding);
    QFETCH(QString, tail);
    QFETCH(qsizetype, length);
    // Taken before the bytes are moved into the store; in the call below the move could otherwise
    // come first. The single span covers the whole buffer, so it is one line.
    const qsizetype size = bytes.size();
    auto store = std::make_shared<const LineStore>(encoding, std::move(bytes),
                                                   std::vector<LineStore::Span>{{0, size}});
    LineView view;
    setUpView(view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The store is built and the window is up by now, so the peak measured from here on holds only
    // what the view adds for the giant line.
    const bool measured = resetPeakResident();
    const qint64 before = peakResident();

    view.setLines(store);
    QVERIFY(!isBlank(paintedViewport(view)));
    QScrollBar* bar = view.horizontalScrollBar();
    // At least a pixel a character.
    QVERIFY2(bar->maximum() >= length - view.viewport()->width(),
             qPrintable(QString::number(bar->maximum())));

    // To its end: the caret is there and on screen, and the end is drawn.
    view.setFocus();
    QTest::keyClick(&view, Qt::Key_End);
    // The column counts UTF-16 units, so this also checks that the view knows the length of the
    // whole line and not just of the part it has laid out.
    QCOMPARE(view.caret(), (Position{0, length}));
    QVERIFY(bar->value() > bar->maximum() / 2);
    // The input-method rectangle is in the view's coordinates. Taking off the viewport's offset
    // gives the place inside the drawn area.
    const int caretOnScreen =
        int(view.inputMethodQuery(Qt::ImCursorRectangle).toRect().x()) - view.viewport()->pos().x();
    QVERIFY2(caretOnScreen >= 0 && caretOnScreen <= view.viewport()->width(),
             qPrintable(QString::number(caretOnScreen)));
    QVERIFY(!isBlank(paintedViewport(view)));
    // Three steps select three characters, whatever their size: a surrogate pair must be passed in
    // one step, or the selection would start in its middle.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(&view, Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(view.selectedText(), tail);

    // A click lands on the characters drawn where it falls, near the end.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(view.viewport()->width() / 2, 5));
    // The view is scrolled to the end, so the click must give a column within 8192 of it. A column
    // counted from the start of the laid-out part alone would be far too small.
    QVERIFY2(view.caret().column > length - 2 * 4096 && view.caret().column <= length,
             qPrintable(QString::number(view.caret().column)));

    // Back to the start.
    QTest::keyClick(&view, Qt::Key_Home);
    QCOMPARE(view.caret(), (Position{0, 0}));
    QCOMPARE(bar->value(), 0);
    QVERIFY(!isBlank(paintedViewport(view)));

    // Only the memory check is left out; the checks above have already run by now.
    if (!measured || before < 0)
        QSKIP("the kernel does not tell the peak resident memory");
    // Laying the whole line out took about 39 bytes a character.
    const qint64 grown = peakResident() - before;
    // At that rate 20,000,009 characters would take about 780 MB and even the 5,000,004 of the
    // UTF-16 row about 195 MB, so laying out a whole line goes well past this limit of 48 MB.
    QVERIFY2(grown < 48 * 1024 * 1024, qPrintable(QString::number(grown)));
}

// --- the context menu ---------------------------------------------------------

void TestLineView::contextMenuFollowsState_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("selection");
    QTest::addColumn<QString>("clipboard");
    // Undo, Cut, Copy, Paste, Delete, Select All.
    QTest::addColumn<QList<bool>>("enabled");
    const QStringList some{"abc", "def"};
    // In these rows Select All needs at least one line, Copy a selection, and Cut and Delete a
    // selection in a view that can be edited. Paste needs text on the clipboard and an editable
    // view. Undo is disabled throughout.
    QTest::newRow("empty view") << QStringList{} << false << false << QString()
                                << QList<bool>{false, false, false, false, false, false};
    QTest::newRow("empty view, text to paste")
        << QStringList{} << false << false << QStringLiteral("x")
        << QList<bool>{false, false, false, true, false, false};
    QTest::newRow("lines, nothing selected")
        << some << false << false << QString()
        << QList<bool>{false, false, false, false, false, true};
    QTest::newRow("selection") << some << false << true << QStringLiteral("x")
                               << QList<bool>{false, true, true, true, true, true};
    QTest::newRow("read-only with a selection")
        << some << true << true << QStringLiteral("x")
        << QList<bool>{false, false, true, false, false, true};
}

void TestLineView::contextMenuFollowsState() {
    QFETCH(QStringList, lines);
    QFETCH(bool, readOnly);
    QFETCH(bool, selection);
    QFETCH(QString, clipboard);
    QFETCH(QList<bool>, enabled);
    // An empty column means an empty clipboard, which init() has already provided.
    if (!clipboard.isEmpty())
        QGuiApplication::clipboard()->setText(clipboard);
    LineView view;
    setUpView(view);
    view.setLines(storeOf(lines));
    view.setReadOnly(readOnly);
    if (selection) {
        view.setCaret({0, 1});
        // Selects from column 1 of the first line to column 1 of the second.
        view.setCaret({1, 1}, true);
    }
    // The menu is not opened here, so the test owns it and deletes it.
    std::unique_ptr<QMenu> menu(view.createStandardContextMenu());
    // The keys by which Qt's translation is looked up, in the order of the `enabled` column. They
    // must match Qt's texts exactly, with the ampersands.
    const char* texts[] = {"&Undo", "Cu&t", "&Copy", "&Paste", "Delete", "Select All"};
    for (int i = 0; i < 6; ++i) {
        QAction* action = menuEntry(menu.get(), texts[i]);
        QVERIFY2(action, texts[i]);
        QVERIFY2(action->isEnabled() == enabled[i], texts[i]);
    }
}

void TestLineView::contextMenuCopiesAndSelectsAll() {
    const QStringList text{"2024-01-01,00:00:00,1.5", "한글,2.5", "last"};
    LineView view;
    setUpView(view);
    view.setLines(storeOf(text, LineStore::Encoding::Ansi));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QGuiApplication::clipboard()->setText("before");

    QMenu* menu = openContextMenu(view);
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    QAction* copy = menuEntry(menu, "&Copy");
    QVERIFY(copy && !copy->isEnabled()); // nothing selected yet
    // Runs the action without a click. That does not close the popup, so it is closed by hand
    // before the next one is opened.
    menuEntry(menu, "Select All")->trigger();
    menu->close();
    QVERIFY(view.hasSelection());
    QCOMPARE(view.selectedText(), text.join('\n'));

    // The entries' state is set when a menu is built, so a new one is needed to see Copy enabled
    // by the selection.
    menu = openContextMenu(view);
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    copy = menuEntry(menu, "&Copy");
    QVERIFY(copy && copy->isEnabled());
    copy->trigger();
    menu->close();
    QCOMPARE(QGuiApplication::clipboard()->text(), text.join('\n'));
    // The menu goes once it is closed.
    const QPointer<QMenu> gone(menu);
    // Runs the event loop until the menu is destroyed, at which point the guarded pointer turns
    // null.
    QTRY_VERIFY(gone.isNull());
}

void TestLineView::contextMenuInQtsKorean() {
    // The translation applies to the whole application from here on. The other menu tests look
    // their labels up through menuEntry(), so they hold in either language.
    QVERIFY2(pq::installQtTranslation(), "qtbase_ko is missing: run scripts/setup.sh");
    const QString copy = QCoreApplication::translate("QWidgetTextControl", "&Copy");
    // translate() returns the source text when it finds no translation, so an unchanged text means
    // that the Korean one is not in use.
    QVERIFY2(copy != QStringLiteral("&Copy"), qPrintable(copy));
    LineView view;
    view.setLines(storeOf({"a"}));
    std::unique_ptr<QMenu> menu(view.createStandardContextMenu());
    QStringList labels;
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            labels << action->text().section(QLatin1Char('\t'), 0, 0);
    // The same six entries that contextMenuFollowsState() checks, with the separators left out.
    QCOMPARE(labels.size(), 6);
    QVERIFY(labels.contains(copy));
    QVERIFY(labels.contains(QCoreApplication::translate("QWidgetTextControl", "Select All")));
}

QTEST_MAIN(TestLineView)
#include "tst_lineview.moc"
