/*
 * Presents a LineView to assistive tools as an editable text widget whose content is the visible
 * lines joined with newlines. A factory registered with QAccessible builds the interface when Qt
 * asks for one, and a separate notifier reports new content as a value change. No text is cached:
 * queries work out the visible range from the view again, so an offset obtained before a scroll
 * may point at other text afterwards.
 */
#include "lineviewaccessible.h"

#include "lineview.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QStringList>

namespace pq {

namespace {

// Only the lines on screen are offered: a view may hold a million lines, and reading
// them all for every query would stall the window. Offsets count within that text.
class LineViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit LineViewAccessible(LineView* view)
        : QAccessibleWidget(view, QAccessible::EditableText) {}

    LineView* view() const { return static_cast<LineView*>(widget()); }

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast must come before the return as void*: the text interface is a second base class
        // with its own address inside the object, which a plain `this` would miss.
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return visibleText();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.multiLine = true;
        s.selectableText = true;
        // Read from the view on every query, so a later setReadOnly() needs no update here.
        s.readOnly = view()->isReadOnly();
        s.editable = !view()->isReadOnly();
        return s;
    }

    // QAccessibleTextInterface, over the lines on screen.
    void selection(int, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return offsetOf(view()->caret()); }
    // Walks down the visible lines, taking each line's length plus one for its newline off the
    // position. With "abc" and "de" on screen, position 5 leaves 1 after the first line and lands
    // in "de" at column 1; position 3 stays at the end of "abc".
    void setCursorPosition(int position) override {
        const Shown w = shown();
        qsizetype line = w.first;
        qsizetype rest = position;
        for (; line <= w.last; ++line) {
            const qsizetype length = view()->lineText(line).size();
            if (rest <= length)
                break;
            rest -= length + 1;
        }
        // False when the position lies past the visible text or no line is visible; the caret then
        // stays put.
        if (line <= w.last)
            view()->setCaret({line, rest});
    }
    QString text(int startOffset, int endOffset) const override {
        return visibleText().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(visibleText().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = offset;
        return {};
    }

private:
    // The defaults form an empty range, so loops from first to last do nothing when no line is on
    // screen.
    struct Shown {
        qsizetype first = 0;
        qsizetype last = -1;
    };

    Shown shown() const {
        const qsizetype last = view()->lastVisibleLine();
        if (last < 0)
            return {};
        return {view()->firstVisibleLine(), last};
    }

    QString visibleText() const {
        const Shown w = shown();
        QStringList lines;
        for (qsizetype i = w.first; i <= w.last; ++i)
            lines << view()->lineText(i);
        return lines.join(QLatin1Char('\n'));
    }

    // The inverse of setCursorPosition(): column 1 of "de" below "abc" gives 3 + 1 + 1 = 5. A
    // caret scrolled off screen gives 0, the same as the start of the visible text.
    int offsetOf(LineView::Position p) const {
        const Shown w = shown();
        if (p.line < w.first || p.line > w.last)
            return 0;
        qsizetype offset = 0;
        for (qsizetype i = w.first; i < p.line; ++i)
            offset += view()->lineText(i).size() + 1;
        return int(offset + p.column);
    }
};

// Qt tries the names of an object's base classes too, so classes derived from LineView also match
// and the downcast holds. Returning null lets Qt go on looking; a returned interface belongs to
// Qt.
QAccessibleInterface* lineViewFactory(const QString& className, QObject* object) {
    if (className == QLatin1String(LineView::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new LineViewAccessible(static_cast<LineView*>(object));
    return nullptr;
}

} // namespace

void installLineViewAccessibility() {
    // The static's initializer runs on the first call only, so repeated calls are harmless.
    static const bool installed = [] {
        QAccessible::installFactory(lineViewFactory);
        return true;
    }();
    (void)installed;
}

void notifyLinesChanged(LineView* view) {
    // Skips joining the visible lines when no assistive tool is listening.
    if (!QAccessible::isActive())
        return;
    if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view)) {
        QAccessibleValueChangeEvent event(view, iface->text(QAccessible::Value));
        QAccessible::updateAccessibility(&event);
    }
}

} // namespace pq
