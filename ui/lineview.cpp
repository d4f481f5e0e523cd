/*
 * Shows, selects and edits text whose lines may be huge, laying out just the part on screen. The
 * text lives in m_text, an overlay over shared lines, and the selection is the span between
 * m_anchor and m_caret, empty when they are equal. Key and mouse movement goes through moveCaret;
 * edits go through replaceSelection, which rewrites the lines and then moves the caret. Lines
 * longer than Block units are cut into blocks set at an equal pitch, so xOf, columnAt and
 * paintEvent have to share the same arithmetic. Painting measures line widths, and these widen the
 * horizontal scroll range.
 */
#include "lineview.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>

namespace pq {

namespace {

// Room left of the text and right of the widest line, so the caret is never
// drawn on the frame.
constexpr int Margin = 3;

// Units of a line laid out at once, and how far beyond the viewport a block must start
// to be drawn.
constexpr qsizetype Block = 4096;
constexpr int DrawMargin = 64;

// Selecting backwards leaves the caret before the anchor, so code that needs a start and an end
// sorts the two here first.
std::pair<LineView::Position, LineView::Position> ordered(LineView::Position a,
                                                          LineView::Position b) {
    return a < b ? std::pair{a, b} : std::pair{b, a};
}

// Needs from <= to. Lines are joined by '\n' with none at the end: for the lines "abc" and "de",
// {0, 1} to {1, 1} gives "bc\nd".
QString textBetween(const LineOverlay& text, LineView::Position from, LineView::Position to) {
    if (text.lineCount() == 0)
        return {};
    if (from.line == to.line)
        return text.lineSlice(from.line, from.column, to.column - from.column);
    QString out = text.lineSlice(from.line, from.column, text.lineLength(from.line) - from.column);
    for (qsizetype i = from.line + 1; i < to.line; ++i) {
        out += QLatin1Char('\n');
        out += text.line(i);
    }
    out += QLatin1Char('\n');
    out += text.lineSlice(to.line, 0, to.column);
    return out;
}

// Typed and pasted text may carry any line break; the view splits on '\n' only.
QStringList splitLines(QString text) {
    // The pair goes first, or "a\r\nb" would become three lines instead of two. An empty text
    // still yields one empty line, which lets replaceSelection use first() and last() without a
    // check.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text.split(QLatin1Char('\n'));
}

bool isTypedText(const QKeyEvent* e) {
    const QString t = e->text();
    if (t.isEmpty() || (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)))
        return false;
    // Keys such as Backspace, Escape and Tab carry text too, but as control characters, which
    // isPrint turns down.
    return std::all_of(t.begin(), t.end(), [](QChar c) { return c.isPrint(); });
}

// The block of a line of `length` units that holds `column`: the end of a line belongs to
// its last block, any other column to the block it starts.
qsizetype blockOfColumn(qsizetype length, qsizetype column) {
    // In a line of 10000 units, column 4096 belongs to block 1 and column 10000 to block 2. In one
    // of 8192 units the end stays in block 1, as 8192 / 4096 would name an empty block 2.
    if (length <= Block)
        return 0;
    return column >= length ? (length - 1) / Block : std::max<qsizetype>(0, column) / Block;
}

} // namespace

// --- LineView -------------------------------------------------------------

LineView::LineView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    // Bars that are always present keep the viewport's size independent of the scroll ranges, so
    // updateScrollBars, called from resizeEvent, does not set off another resize.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setCursor(Qt::IBeamCursor);
    updateScrollBars();
}

LineView::~LineView() = default;

// Drops whatever was derived from the old text: caret, goal, widths, pitches and composing text.
// The repaint is asked for explicitly because setting a bar to the value it already has does not
// scroll.
void LineView::setLines(SharedLines lines) {
    m_text = LineOverlay(std::move(lines));
    m_caret = m_anchor = Position{};
    m_goalX = -1;
    m_widest = 0;
    m_pitches.clear();
    m_preedit.clear();
    updateScrollBars();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    viewport()->update();
    updateMicroFocus();
}

void LineView::clear() {
    setLines(nullptr);
}

QString LineView::toPlainText() const {
    const qsizetype n = m_text.lineCount();
    return n == 0 ? QString() : textBetween(m_text, {0, 0}, {n - 1, m_text.lineLength(n - 1)});
}

// A read-only view still moves its caret, selects and copies; edits and the input method are what
// is turned off.
void LineView::setReadOnly(bool readOnly) {
    m_readOnly = readOnly;
    setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
    viewport()->update();
}

QString LineView::selectedText() const {
    const auto [from, to] = ordered(m_anchor, m_caret);
    return textBetween(m_text, from, to);
}

int LineView::lineHeight() const {
    // At least 1, because rows are found by dividing by it.
    return std::max(1, fontMetrics().lineSpacing());
}

// Rounded down: 100 pixels at 16 a line make 6 whole rows, the number that scrolling and paging
// use. lastVisibleLine rounds up to 7, so that a row cut off at the bottom is painted as well.
int LineView::fullRows() const {
    return std::max(1, viewport()->height() / lineHeight());
}

// The viewport x of the text's left edge, negative once scrolled. Add it to turn a text x into a
// viewport x, subtract it for the way back, as positionAt does.
int LineView::textLeft() const {
    return Margin - horizontalScrollBar()->value();
}

qsizetype LineView::firstVisibleLine() const {
    return verticalScrollBar()->value();
}

qsizetype LineView::lastVisibleLine() const {
    const qsizetype n = lineCount();
    // Without lines the result is -1, below firstVisibleLine's 0, so that a loop from first to
    // last has no rounds.
    if (n == 0)
        return -1;
    const int lh = lineHeight();
    const qsizetype rows = std::max(1, (viewport()->height() + lh - 1) / lh);
    return std::min(firstVisibleLine() + rows, n) - 1;
}

// One line laid out whole (never wrapped) with its baseline where the widget's
// font puts it, so rows stay even when a fallback font draws some glyphs.
void LineView::layoutLine(QTextLayout& layout, const QString& text,
                          const QList<QTextLayout::FormatRange>& formats) const {
    layout.setText(text);
    layout.setFormats(formats);
    layout.setFont(font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(1e7);
        // With a widget ascent of 12 and a line ascent of 15 from a taller fallback font, the line
        // is put at -3 and its baseline still falls on 12.
        line.setPosition(QPointF(0, fontMetrics().ascent() - line.ascent()));
    }
    layout.endLayout();
}

qsizetype LineView::blockOf(qsizetype line, qsizetype column) const {
    return blockOfColumn(m_text.lineLength(line), column);
}

// The width of the line's first block serves as the distance between all its blocks, so block k is
// placed without laying out those before it. The result is cached by line number, so any change to
// the lines or the font must clear m_pitches.
qreal LineView::blockPitch(qsizetype line) const {
    auto it = m_pitches.find(line);
    if (it == m_pitches.end()) {
        // Emptying the map at 64 entries keeps it small; a dropped entry costs one more layout
        // when it is next needed.
        if (m_pitches.size() >= 64)
            m_pitches.clear();
        QTextLayout layout;
        layoutBlock(layout, line, 0);
        // Never less than a pixel a unit, so blocks of characters without width still
        // follow each other and every column has its own place.
        const qreal pitch = std::max(layout.lineAt(0).naturalTextWidth(), qreal(Block));
        it = m_pitches.emplace(line, pitch).first;
    }
    return it->second;
}

void LineView::layoutBlock(QTextLayout& layout, qsizetype line, qsizetype block) const {
    layoutLine(layout, m_text.lineSlice(line, block * Block, Block));
}

// Column 5000 lies in block 1 at offset 904, so its x is one pitch plus the x of 904 inside that
// block. Block 0 needs no pitch, which spares short lines a second layout and a cache entry.
qreal LineView::xOf(qsizetype line, qsizetype column) const {
    const qsizetype block = blockOf(line, column);
    QTextLayout layout;
    layoutBlock(layout, line, block);
    const qreal x = layout.lineAt(0).cursorToX(int(column - block * Block));
    return block == 0 ? x : block * blockPitch(line) + x;
}

// The reverse of xOf. With 10000 units and a pitch of 30000, an x of 65000 falls in block 2 with
// 5000 left over, and the column found there is added to 8192. An x outside the line is held to
// the first or last block.
qsizetype LineView::columnAt(qsizetype line, qreal x) const {
    const qsizetype length = m_text.lineLength(line);
    qsizetype block = 0;
    if (length > Block) {
        const qreal pitch = blockPitch(line);
        block = std::clamp<qsizetype>(qsizetype(std::floor(x / pitch)), 0, (length - 1) / Block);
        x -= block * pitch;
    }
    QTextLayout layout;
    layoutBlock(layout, line, block);
    return block * Block + layout.lineAt(0).xToCursor(x);
}

void LineView::growWidth(qreal width) {
    // Also when a paint has recorded the width and its queued update has not run yet: the
    // caller scrolls right after.
    if (width <= m_widest && !m_rangePending)
        return;
    m_widest = std::max(m_widest, width);
    updateScrollBars();
}

// Called while painting, where a new scroll range could scroll the view in mid-paint, so the range
// is updated later from the event loop. One queued call serves however many widths are noted
// before it runs, since it reads m_widest only then.
void LineView::noteWidth(qreal width) {
    if (width <= m_widest)
        return;
    m_widest = width;
    if (m_rangePending)
        return;
    m_rangePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_rangePending = false;
            updateScrollBars();
        },
        Qt::QueuedConnection);
}

void LineView::updateScrollBars() {
    QScrollBar* v = verticalScrollBar();
    const int rows = fullRows();
    // The vertical bar counts lines, not pixels: 100 lines with 6 full rows give a maximum of 94,
    // which puts the last line in the last full row. Setting the range also pulls the value back
    // when the text has become shorter.
    v->setRange(0, int(std::clamp<qsizetype>(lineCount() - rows, 0, INT_MAX)));
    v->setPageStep(rows);
    v->setSingleStep(1);

    QScrollBar* h = horizontalScrollBar();
    // A line of hundreds of millions of characters is wider than a scroll bar counts.
    const int contentWidth =
        int(std::min(std::ceil(m_widest), qreal(INT_MAX - 2 * Margin))) + 2 * Margin;
    // This bar counts pixels: a widest line of 500 makes a content width of 506, so a viewport of
    // 400 can scroll by 106. m_widest covers only what has been measured so far, so the range
    // grows as longer lines come into view.
    h->setRange(0, std::max(0, contentWidth - viewport()->width()));
    h->setPageStep(viewport()->width());
    h->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 2));
}

// For each visible line it finds the blocks on screen, lays each out, with any composing text put
// in, and draws the text with its selection and then the caret. It changes no text, but it does
// report widths through noteWidth.
void LineView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    const int lh = lineHeight();
    const qreal left = textLeft();
    const bool caretShown = hasFocus() && m_caretOn;
    const auto [selFrom, selTo] = ordered(m_anchor, m_caret);

    QTextCharFormat selected;
    selected.setBackground(palette().highlight());
    selected.setForeground(palette().highlightedText());
    QTextCharFormat composing;
    composing.setFontUnderline(true);

    if (lineCount() == 0) {
        if (caretShown)
            painter.fillRect(QRectF(left, 0, 1, lh), palette().text());
        return;
    }

    // One layout for all rows: only the visible lines are decoded and shaped, and of a
    // long line only the blocks on screen.
    QTextLayout layout;
    const qsizetype first = firstVisibleLine();
    const qsizetype last = lastVisibleLine();
    // In text coordinates the viewport starts at -left. Scrolled by 1000, left is -997, so blocks
    // are picked from 997 - 64 = 933 onwards.
    const qreal shownFrom = -left - DrawMargin;
    const qreal shownTo = -left + viewport()->width() + DrawMargin;
    for (qsizetype i = first; i <= last; ++i) {
        const qreal top = qreal(i - first) * lh;
        const qsizetype length = m_text.lineLength(i);
        const qsizetype lastBlock = length <= Block ? 0 : (length - 1) / Block;
        const qreal pitch = lastBlock == 0 ? 0 : blockPitch(i);
        qsizetype fromBlock = 0;
        qsizetype toBlock = 0;
        if (lastBlock > 0) {
            // The full width is estimated from the first block, so the end can be scrolled to
            // before it has been laid out: 10000 units at a pitch of 30000 give about 73242
            // pixels.
            noteWidth(pitch * qreal(length) / qreal(Block));
            fromBlock =
                std::clamp<qsizetype>(qsizetype(std::floor(shownFrom / pitch)), 0, lastBlock);
            toBlock = std::clamp<qsizetype>(qsizetype(std::floor(shownTo / pitch)), 0, lastBlock);
        }
        // On other lines -1 matches no block. At a block's edge blockOfColumn names a single
        // block, so the caret is not drawn twice.
        const qsizetype caretBlock = i == m_caret.line ? blockOfColumn(length, m_caret.column) : -1;
        for (qsizetype k = fromBlock; k <= toBlock; ++k) {
            const qsizetype start = k * Block;
            const qreal x0 = left + qreal(k) * pitch;
            QString text = m_text.lineSlice(i, start, Block);
            const qsizetype caretColumn = m_caret.column - start;
            const bool composingHere = k == caretBlock && !m_preedit.isEmpty();
            // Composing text goes into this copy of the slice only; m_text does not hold it until
            // the input method commits it.
            if (composingHere) {
                text.insert(caretColumn, m_preedit);
                layoutLine(layout, text, {{int(caretColumn), int(m_preedit.size()), composing}});
            } else {
                layoutLine(layout, text);
            }
            const QTextLine line = layout.lineAt(0);
            noteWidth(qreal(k) * pitch + line.naturalTextWidth());

            QList<QTextLayout::FormatRange> selections;
            // Not in the block being composed, where the inserted text shifts the columns after
            // it. Elsewhere the selection is cut to the block: columns 4000 to 5000 become offset
            // 0, length 904 in block 1.
            if (selFrom != selTo && !composingHere && i >= selFrom.line && i <= selTo.line) {
                const qsizetype from = std::max(i == selFrom.line ? selFrom.column : 0, start);
                const qsizetype to =
                    std::min(i == selTo.line ? selTo.column : length, start + text.size());
                if (to > from)
                    selections.append({int(from - start), int(to - from), selected});
                if (i < selTo.line && k == lastBlock) // the line break is selected too
                    painter.fillRect(QRectF(x0 + line.naturalTextWidth(), top,
                                            fontMetrics().horizontalAdvance(QLatin1Char(' ')), lh),
                                     palette().highlight());
            }
            layout.draw(&painter, QPointF(x0, top), selections);

            if (caretShown && k == caretBlock) {
                const qreal x = line.cursorToX(int(caretColumn + m_preeditCursor));
                painter.fillRect(QRectF(x0 + x, top, 1, lh), palette().text());
            }
        }
    }
}

void LineView::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    updateScrollBars();
}

// Replaces the base class's handling with a full repaint, as paintEvent works out its rows from
// the bars' values. The input method is told too, because the caret has moved on screen.
void LineView::scrollContentsBy(int, int) {
    viewport()->update();
    updateMicroFocus();
}

LineView::Position LineView::clamp(Position p) const {
    if (lineCount() == 0)
        return {};
    // The line comes first, since the column's limit is the length of the line finally chosen.
    p.line = std::clamp<qsizetype>(p.line, 0, lineCount() - 1);
    p.column = std::clamp<qsizetype>(p.column, 0, m_text.lineLength(p.line));
    return p;
}

LineView::Position LineView::positionAt(QPoint point) const {
    if (lineCount() == 0)
        return {};
    const int lh = lineHeight();
    // Integer division rounds towards zero, so -1 / 16 would give row 0. Counted this way, y from
    // -1 to -16 is row -1 and -17 is row -2, which lets a drag above the view scroll it up.
    const int row = point.y() < 0 ? -1 - (-point.y() - 1) / lh : point.y() / lh;
    const qsizetype line = std::clamp<qsizetype>(firstVisibleLine() + row, 0, lineCount() - 1);
    return {line, columnAt(line, point.x() - textLeft())};
}

qreal LineView::caretX(Position p) const {
    return xOf(p.line, p.column);
}

void LineView::ensureCaretVisible() {
    QScrollBar* v = verticalScrollBar();
    const int rows = fullRows();
    if (m_caret.line < v->value())
        v->setValue(int(m_caret.line));
    else if (m_caret.line >= v->value() + rows)
        v->setValue(int(m_caret.line - rows + 1));

    if (lineCount() == 0)
        return;
    const qreal caretAt = xOf(m_caret.line, m_caret.column);
    // The range has to reach the caret before setValue, which cuts a value down to the range; the
    // queued update of noteWidth would come too late.
    growWidth(caretAt);
    QScrollBar* h = horizontalScrollBar();
    const int x = Margin + int(caretAt);
    const int width = viewport()->width();
    if (x - h->value() < Margin)
        h->setValue(x - Margin);
    else if (x - h->value() > width - Margin)
        h->setValue(x - width + Margin);
}

// Accepts positions outside the text and clamps them. It leaves m_goalX alone so that repeated
// vertical moves keep their goal; callers making any other move reset it themselves, as setCaret
// does.
void LineView::moveCaret(Position p, bool keepAnchor) {
    m_caret = clamp(p);
    if (!keepAnchor)
        m_anchor = m_caret;
    ensureCaretVisible();
    restartBlink();
    viewport()->update();
    updateMicroFocus();
}

void LineView::setCaret(Position p, bool keepAnchor) {
    m_goalX = -1;
    moveCaret(p, keepAnchor);
}

// Sets the caret without moveCaret, so the view stays where it is instead of jumping to the end of
// the text.
void LineView::selectAll() {
    const qsizetype n = lineCount();
    m_anchor = {};
    m_caret = n == 0 ? Position{} : Position{n - 1, m_text.lineLength(n - 1)};
    m_goalX = -1;
    viewport()->update();
    updateMicroFocus();
}

void LineView::copy() const {
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void LineView::cut() {
    if (m_readOnly || !hasSelection())
        return;
    copy();
    replaceSelection({});
}

void LineView::paste() {
    if (!m_readOnly)
        replaceSelection(QGuiApplication::clipboard()->text());
}

void LineView::deleteSelected() {
    if (!m_readOnly && hasSelection())
        replaceSelection({});
}

namespace {

// An entry in Qt's own words: the translation Qt ships for its text widgets, with the
// key that does the same, as those widgets show it.
QAction* addStandardAction(QMenu* menu, const char* text, QKeySequence::StandardKey key,
                           bool enabled) {
    // The context and the English text, including its '&', are the key into Qt's catalogue, the
    // one installQtTranslation loads; a changed letter would leave the entry in English.
    QString label = QCoreApplication::translate("QWidgetTextControl", text);
    const QKeySequence sequence(key);
    // After the tab the menu shows the key as plain text. No shortcut is set on the action, so the
    // key itself still arrives in keyPressEvent.
    if (!sequence.isEmpty() && QGuiApplication::styleHints()->showShortcutsInContextMenus())
        label += QLatin1Char('\t') + sequence.toString(QKeySequence::NativeText);
    QAction* action = menu->addAction(label);
    action->setEnabled(enabled);
    return action;
}

} // namespace

// The menu is a child of the view, but the caller should delete it after use, or menus pile up
// until the view goes.
QMenu* LineView::createStandardContextMenu() {
    const bool editable = !m_readOnly;
    const bool selection = hasSelection();
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    const bool canPaste = editable && clip && clip->hasText();

    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("qt_edit_menu"));
    // The view keeps no history of its edits, so there is nothing to undo.
    addStandardAction(menu, "&Undo", QKeySequence::Undo, false);
    menu->addSeparator();
    connect(addStandardAction(menu, "Cu&t", QKeySequence::Cut, editable && selection),
            &QAction::triggered, this, &LineView::cut);
    connect(addStandardAction(menu, "&Copy", QKeySequence::Copy, selection), &QAction::triggered,
            this, &LineView::copy);
    connect(addStandardAction(menu, "&Paste", QKeySequence::Paste, canPaste), &QAction::triggered,
            this, &LineView::paste);
    connect(addStandardAction(menu, "Delete", QKeySequence::UnknownKey, editable && selection),
            &QAction::triggered, this, &LineView::deleteSelected);
    menu->addSeparator();
    connect(addStandardAction(menu, "Select All", QKeySequence::SelectAll, lineCount() > 0),
            &QAction::triggered, this, &LineView::selectAll);
    return menu;
}

void LineView::contextMenuEvent(QContextMenuEvent* e) {
    QMenu* menu = createStandardContextMenu();
    // popup() returns while the menu is still open, so the menu deletes itself on closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
    e->accept();
}

// The one way text changes: the lines from the selection's first to its last
// are replaced, in the overlay, by their head, the new text and their tail.
void LineView::replaceSelection(const QString& text) {
    const auto [from, to] = ordered(m_anchor, m_caret);
    if (from == to && text.isEmpty())
        return;
    QStringList lines = splitLines(text);
    QString tail;
    qsizetype replaced = 0;
    if (lineCount() > 0) {
        lines.first().prepend(m_text.lineSlice(from.line, 0, from.column));
        tail = m_text.lineSlice(to.line, to.column, m_text.lineLength(to.line) - to.column);
        replaced = to.line - from.line + 1;
    }
    // Taken after the head is added and before the tail is, so the caret ends up right behind the
    // new text, even when that is a single line.
    const Position caret{from.line + lines.size() - 1, lines.last().size()};
    lines.last().append(tail);
    m_text.replace(from.line, replaced, std::move(lines));
    m_pitches.clear(); // lines moved or changed
    m_goalX = -1;
    // The ranges must fit the new line count before moveCaret scrolls to the caret.
    updateScrollBars();
    moveCaret(caret, false);
}

// Crossing a line break is a step of its own, and at either end of the text p comes back
// unchanged. Going back from column 4096 uses block 0, which holds the character passed over;
// block 1 would have nothing before its start.
LineView::Position LineView::nextPosition(Position p, int direction, bool byWord) const {
    if (direction > 0 && p.column >= m_text.lineLength(p.line))
        return p.line + 1 < lineCount() ? Position{p.line + 1, 0} : p;
    if (direction < 0 && p.column == 0)
        return p.line > 0 ? Position{p.line - 1, m_text.lineLength(p.line - 1)} : p;
    // Within the block of the character passed over: a move stops at a block's edge.
    const qsizetype block = (direction > 0 ? p.column : p.column - 1) / Block;
    const qsizetype start = block * Block;
    QTextLayout layout;
    layoutBlock(layout, p.line, block);
    const auto mode = byWord ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
    const int column = direction > 0 ? layout.nextCursorPosition(int(p.column - start), mode)
                                     : layout.previousCursorPosition(int(p.column - start), mode);
    return {p.line, start + column};
}

// Returns true for any movement key, also in an empty text where nothing moves, so that
// keyPressEvent does not offer the key to editByKey.
bool LineView::moveByKey(QKeyEvent* e) {
    enum Motion {
        Left,
        Right,
        WordLeft,
        WordRight,
        Up,
        Down,
        Home,
        End,
        Top,
        Bottom,
        PageUp,
        PageDown
    };
    struct Binding {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        Motion motion;
    };
    // The platform's own key bindings decide what matches. Start and end of line and of block
    // share a motion, because lines are never wrapped and the two are the same place.
    static const Binding bindings[] = {
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, Left},
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, Right},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, WordLeft},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, WordRight},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, Up},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, Down},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, Home},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, End},
        {QKeySequence::MoveToStartOfBlock, QKeySequence::SelectStartOfBlock, Home},
        {QKeySequence::MoveToEndOfBlock, QKeySequence::SelectEndOfBlock, End},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, Top},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, Bottom},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, PageUp},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, PageDown},
    };
    const Binding* hit = nullptr;
    bool select = false;
    for (const Binding& b : bindings) {
        if (e->matches(b.move) || e->matches(b.select)) {
            hit = &b;
            select = e->matches(b.select);
            break;
        }
    }
    if (!hit)
        return false;
    if (lineCount() == 0)
        return true;

    const auto [from, to] = ordered(m_anchor, m_caret);
    const qsizetype last = lineCount() - 1;
    const auto vertical = [&](qsizetype delta) {
        // The x is kept from the first vertical move on, so going from x 200 through a line that
        // ends at 50 comes back to 200 on the next long line. Moving past the first or last line
        // goes to the very start or end of the text.
        if (m_goalX < 0)
            m_goalX = caretX(m_caret);
        const qsizetype target = m_caret.line + delta;
        if (target < 0)
            return Position{0, 0};
        if (target > last)
            return Position{last, m_text.lineLength(last)};
        return Position{target, columnAt(target, m_goalX)};
    };

    Position p = m_caret;
    const bool keepsGoal = hit->motion == Up || hit->motion == Down || hit->motion == PageUp ||
                           hit->motion == PageDown;
    if (!keepsGoal)
        m_goalX = -1;
    switch (hit->motion) {
    case Left:
        // Without Shift, Left and Right first collapse a selection to its start or end and go no
        // further.
        p = hasSelection() && !select ? from : nextPosition(m_caret, -1, false);
        break;
    case Right:
        p = hasSelection() && !select ? to : nextPosition(m_caret, +1, false);
        break;
    case WordLeft:
        p = nextPosition(m_caret, -1, true);
        break;
    case WordRight:
        p = nextPosition(m_caret, +1, true);
        break;
    case Up:
        p = vertical(-1);
        break;
    case Down:
        p = vertical(+1);
        break;
    case Home:
        p.column = 0;
        break;
    case End:
        p.column = m_text.lineLength(p.line);
        break;
    case Top:
        p = {0, 0};
        break;
    case Bottom:
        p = {last, m_text.lineLength(last)};
        break;
    case PageUp:
    case PageDown: {
        const int rows = hit->motion == PageUp ? -fullRows() : fullRows();
        // The view scrolls by as many rows as the caret moves, so the caret keeps its place on
        // screen unless the bar reaches its end.
        verticalScrollBar()->setValue(verticalScrollBar()->value() + rows);
        p = vertical(rows);
        break;
    }
    }
    moveCaret(p, select);
    return true;
}

bool LineView::editByKey(QKeyEvent* e) {
    if (m_readOnly)
        return false;
    // Deleting is selecting up to the next position and replacing that by nothing. An existing
    // selection is removed whatever the direction, and at the ends of the text the span is empty,
    // so replaceSelection returns at once.
    const auto deleteTowards = [this](int direction, bool byWord) {
        if (!hasSelection())
            m_anchor = nextPosition(m_caret, direction, byWord);
        replaceSelection({});
    };
    // The word bindings are tried first. Backspace is then tested by key rather than by binding,
    // so it works with Shift too, while Ctrl is left out.
    if (e->matches(QKeySequence::DeleteStartOfWord)) {
        deleteTowards(-1, true);
    } else if (e->matches(QKeySequence::DeleteEndOfWord)) {
        deleteTowards(+1, true);
    } else if (e->key() == Qt::Key_Backspace && !(e->modifiers() & Qt::ControlModifier)) {
        deleteTowards(-1, false);
    } else if (e->matches(QKeySequence::Delete)) {
        deleteTowards(+1, false);
    } else if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        replaceSelection(QStringLiteral("\n"));
    } else if (isTypedText(e)) {
        replaceSelection(e->text());
    } else {
        return false;
    }
    return true;
}

void LineView::keyPressEvent(QKeyEvent* e) {
    // Clipboard keys work before movement and editing get a look. What nobody takes, such as
    // typing in a read-only view, goes to the base class.
    if (e->matches(QKeySequence::SelectAll))
        selectAll();
    else if (e->matches(QKeySequence::Copy))
        copy();
    else if (e->matches(QKeySequence::Cut))
        cut();
    else if (e->matches(QKeySequence::Paste))
        paste();
    else if (!moveByKey(e) && !editByKey(e))
        return QAbstractScrollArea::keyPressEvent(e);
    e->accept();
}

bool LineView::event(QEvent* e) {
    // Keys the view handles itself must not fire the window's shortcuts.
    if (e->type() == QEvent::ShortcutOverride) {
        const auto* k = static_cast<QKeyEvent*>(e);
        if (k->matches(QKeySequence::Copy) || k->matches(QKeySequence::Cut) ||
            k->matches(QKeySequence::Paste) || k->matches(QKeySequence::SelectAll) ||
            k->matches(QKeySequence::MoveToStartOfDocument) ||
            k->matches(QKeySequence::MoveToEndOfDocument) ||
            k->matches(QKeySequence::SelectStartOfDocument) ||
            k->matches(QKeySequence::SelectEndOfDocument) || k->key() == Qt::Key_Home ||
            k->key() == Qt::Key_End || k->key() == Qt::Key_Delete ||
            k->key() == Qt::Key_Backspace || isTypedText(k)) {
            // Accepting the override makes Qt send the key again as an ordinary press, and
            // keyPressEvent does the work then.
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void LineView::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton)
        return QAbstractScrollArea::mousePressEvent(e);
    m_goalX = -1;
    moveCaret(positionAt(e->position().toPoint()), e->modifiers().testFlag(Qt::ShiftModifier));
    e->accept();
}

void LineView::mouseMoveEvent(QMouseEvent* e) {
    if (!(e->buttons() & Qt::LeftButton))
        return QAbstractScrollArea::mouseMoveEvent(e);
    m_goalX = -1;
    // The anchor stays where the button went down. Points outside the viewport are clamped to the
    // text, and ensureCaretVisible scrolls after them.
    moveCaret(positionAt(e->position().toPoint()), true);
    e->accept();
}

void LineView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton)
        return QAbstractScrollArea::mouseReleaseEvent(e);
    e->accept();
}

void LineView::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || lineCount() == 0)
        return QAbstractScrollArea::mouseDoubleClickEvent(e);
    const Position at = positionAt(e->position().toPoint());
    // A word is looked for a block either side of the click, not in the whole line.
    const qsizetype from = std::max<qsizetype>(0, at.column - Block);
    // A click at column 10000 reads columns 5904 up to 14096.
    const QString text = m_text.lineSlice(at.line, from, 2 * Block);
    // Columns outside the slice count as no word, which is what ends both loops below.
    const auto inWord = [&](qsizetype column) {
        const qsizetype i = column - from;
        return i >= 0 && i < text.size() &&
               (text.at(i).isLetterOrNumber() || text.at(i) == QLatin1Char('_'));
    };
    qsizetype begin = at.column;
    qsizetype end = at.column;
    while (inWord(begin - 1))
        --begin;
    while (inWord(end))
        ++end;
    m_goalX = -1;
    // The first move sets the anchor and the second extends from it; with no word next to the
    // click, both go to the same place and nothing is selected.
    moveCaret({at.line, begin}, false);
    moveCaret({at.line, end}, true);
    e->accept();
}

void LineView::restartBlink() {
    m_caretOn = true;
    // The flash time covers one on and one off phase, so 1000 ms toggles every 500. At zero or
    // below the timer stays off and the caret stays lit.
    const int period = QGuiApplication::styleHints()->cursorFlashTime() / 2;
    if (hasFocus() && period > 0)
        m_blink.start(period, this);
    else
        m_blink.stop();
}

void LineView::timerEvent(QTimerEvent* e) {
    if (e->timerId() != m_blink.timerId())
        return QAbstractScrollArea::timerEvent(e);
    m_caretOn = !m_caretOn;
    viewport()->update();
}

void LineView::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    restartBlink();
    viewport()->update();
}

void LineView::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    m_blink.stop();
    viewport()->update();
}

void LineView::changeEvent(QEvent* e) {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        m_widest = 0; // widths were measured in the old font
        m_pitches.clear();
        updateScrollBars();
        viewport()->update();
    }
}

void LineView::inputMethodEvent(QInputMethodEvent* e) {
    if (m_readOnly) {
        e->ignore();
        return;
    }
    // Some input methods rewrite text already entered. With the caret at column 5, a start of -2
    // and a length of 2 select columns 3 to 5, which the commit below then replaces.
    if (e->replacementLength() > 0 && !hasSelection()) {
        m_anchor = clamp({m_caret.line, m_caret.column + e->replacementStart()});
        m_caret = clamp({m_caret.line, m_anchor.column + e->replacementLength()});
    }
    m_preedit.clear();
    if (!e->commitString().isEmpty() || hasSelection())
        replaceSelection(e->commitString());
    // Held apart from m_text until it is committed. The caret goes to its end unless the input
    // method names another place in it.
    m_preedit = e->preeditString();
    m_preeditCursor = int(m_preedit.size());
    for (const QInputMethodEvent::Attribute& a : e->attributes()) {
        if (a.type == QInputMethodEvent::Cursor)
            m_preeditCursor = std::clamp(a.start, 0, int(m_preedit.size()));
    }
    viewport()->update();
    updateMicroFocus();
    e->accept();
}

// At column 10000 of a long line the window starts at 5904. The cursor, the anchor and the
// surrounding text reported below must all count from this same start.
qsizetype LineView::surroundingStart() const {
    // An input method sees the caret's line, or a window of it around the caret.
    return m_text.lineLength(m_caret.line) <= 2 * Block
               ? 0
               : std::max<qsizetype>(0, m_caret.column - Block);
}

QVariant LineView::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled:
        return !m_readOnly;
    case Qt::ImFont:
        return font();
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImCursorRectangle: {
        const qreal x = lineCount() == 0 ? 0 : caretX(m_caret);
        const QRect r(int(textLeft() + x), int((m_caret.line - firstVisibleLine()) * lineHeight()),
                      1, lineHeight());
        // The caret was worked out in viewport coordinates, but the input method asks the widget
        // around it.
        return r.translated(viewport()->pos());
    }
    case Qt::ImCursorPosition:
        return int(m_caret.column - surroundingStart());
    case Qt::ImAnchorPosition:
        // An anchor on another line is reported at the caret, matching the empty selection given
        // for that case; one before the window is reported as 0.
        return int(std::max<qsizetype>(
            0, (m_anchor.line == m_caret.line ? m_anchor.column : m_caret.column) -
                   surroundingStart()));
    case Qt::ImSurroundingText:
        return m_text.lineSlice(m_caret.line, surroundingStart(), 2 * Block);
    case Qt::ImCurrentSelection:
        return m_anchor.line == m_caret.line ? selectedText() : QString();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

} // namespace pq
