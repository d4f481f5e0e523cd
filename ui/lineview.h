#pragma once

#include "conversion/lineoverlay.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QString>
#include <QStringList>
#include <QTextLayout>

#include <compare>
#include <map>
#include <vector>

class QMenu;

namespace pq {

// A view of whole lines (no wrapping) that draws only the lines on screen, so
// filling it with a million lines costs one call and scrolling to the end costs
// what the first screen does. Typed text changes the view only, never the store.
class LineView : public QAbstractScrollArea {
    Q_OBJECT

public:
    struct Position {
        qsizetype line = 0;
        qsizetype column = 0; // in UTF-16 code units
        auto operator<=>(const Position&) const = default;
    };

    explicit LineView(QWidget* parent = nullptr);
    ~LineView() override;

    // Shows `lines` in place of everything (typed edits too) and scrolls to the top.
    void setLines(SharedLines lines);
    void clear();
    // The store last set, without typed edits; never null.
    SharedLines lines() const { return m_text.store(); }

    // What the view shows, typed edits included.
    qsizetype lineCount() const { return m_text.lineCount(); }
    QString lineText(qsizetype i) const { return m_text.line(i); }
    // Lines joined with '\n': meant for small views and tests.
    QString toPlainText() const;

    bool isReadOnly() const { return m_readOnly; }
    void setReadOnly(bool readOnly);

    Position caret() const { return m_caret; }
    void setCaret(Position p, bool keepAnchor = false);
    bool hasSelection() const { return m_anchor != m_caret; }
    QString selectedText() const;

    qsizetype firstVisibleLine() const;
    // The last line that is on screen in full or in part; -1 when there is none.
    qsizetype lastVisibleLine() const;

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

    // The menu Qt's own text widgets show on a right click, in Qt's translated texts, its
    // entries enabled as the view's state allows; the caller owns it.
    QMenu* createStandardContextMenu();

public slots:
    void selectAll();
    void copy() const;
    void cut();
    void paste();
    // Removes the selected text, as the Delete key does.
    void deleteSelected();

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void changeEvent(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    int lineHeight() const;
    int fullRows() const;
    int textLeft() const;
    void layoutLine(QTextLayout& layout, const QString& text,
                    const QList<QTextLayout::FormatRange>& formats = {}) const;
    // A line is laid out in blocks of `Block` units, and only the blocks on screen are: a
    // line of any length costs what a few thousand characters cost. Block k of a line of
    // several starts at k times the line's pitch, the width of its first block.
    qsizetype blockOf(qsizetype line, qsizetype column) const;
    qreal blockPitch(qsizetype line) const;
    void layoutBlock(QTextLayout& layout, qsizetype line, qsizetype block) const;
    qreal xOf(qsizetype line, qsizetype column) const;
    qsizetype columnAt(qsizetype line, qreal x) const;
    // Where ImSurroundingText starts in the caret's line.
    qsizetype surroundingStart() const;
    void growWidth(qreal width);
    // Painting only records a wider line; the scroll bars follow in a queued call, since
    // changing their range inside a paint would ask for another paint while this one runs.
    void noteWidth(qreal width);
    void updateScrollBars();
    Position clamp(Position p) const;
    Position positionAt(QPoint viewportPoint) const;
    qreal caretX(Position p) const;
    void ensureCaretVisible();
    void moveCaret(Position p, bool keepAnchor);
    bool moveByKey(QKeyEvent* e);
    bool editByKey(QKeyEvent* e);
    Position nextPosition(Position p, int direction, bool byWord) const;
    void replaceSelection(const QString& text);
    void restartBlink();

    LineOverlay m_text;
    Position m_caret;
    Position m_anchor;
    qreal m_goalX = -1; // where Up/Down aim, kept while moving vertically
    qreal m_widest = 0; // widest line seen so far; the horizontal range grows with it
    mutable std::map<qsizetype, qreal> m_pitches; // of the long lines shown lately
    bool m_rangePending = false;                  // a queued scroll-bar update is on its way
    bool m_readOnly = false;
    bool m_caretOn = true;
    QBasicTimer m_blink;
    QString m_preedit; // input-method composition shown at the caret
    int m_preeditCursor = 0;
};

} // namespace pq
