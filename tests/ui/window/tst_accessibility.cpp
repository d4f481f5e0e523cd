/*
 * Checks what the main window tells assistive technology, by reading its controls through Qt's
 * accessibility interfaces. Before each test, init stores a settings file with one site and opens
 * a new window on it, so no test depends on what another did to the controls. One test walks the
 * accessible tree with collect and then searches the widgets directly; others compare a label or
 * picture button with the name reported. The last two fill a LineView and compare its visible
 * lines, text offsets and caret with what its interface answers.
 */
#include "support/windowtest.h"

#include "conversion/linestore.h"
#include "ui/lineview.h"
#include "ui/mainwindow.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace pq;
using pq::test::Site;

namespace {

// The roles of controls an operator works with.
bool interactiveRole(QAccessible::Role role) {
    // Roles not listed here, such as labels and scroll bars, are not recorded by collect, though
    // it still goes down into their children.
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::EditableText:
    case QAccessible::Tree:
    case QAccessible::List:
    case QAccessible::Table:
    case QAccessible::ComboBox:
    case QAccessible::SpinBox:
        return true;
    default:
        return false;
    }
}

// Every interactive, visible element under `iface`, depth first, with its name.
void collect(QAccessibleInterface* iface, QList<QPair<QObject*, QString>>& found, int depth = 0) {
    // A null interface ends the branch, so callers pass child results unchecked. The depth limit
    // ends the recursion even if the tree should loop back on itself.
    if (!iface || depth > 30)
        return;
    // An invisible or non-interactive element is left out, but its children are still visited
    // below, so a plain container does not hide the controls inside it.
    if (interactiveRole(iface->role()) && !iface->state().invisible)
        found.append({iface->object(), iface->text(QAccessible::Name)});
    for (int i = 0; i < iface->childCount(); ++i)
        collect(iface->child(i), found, depth + 1);
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data is no test of
// its own: it fills the table for the slot named without that ending, which then runs once per
// row.
class TestAccessibility : public pq::test::WindowTest {
    Q_OBJECT

private slots:
    void init();

    void everyInteractiveControlReportsAName();
    void labelsNameTheirFields_data();
    void labelsNameTheirFields();
    void pictureButtonsHaveNamesAndTooltips_data();
    void pictureButtonsHaveNamesAndTooltips();
    void lineViewExposesTheLinesOnScreen();
    void lineViewTextInterfaceFollowsTheCaret();
};

// Runs before each test and each data row; if a check fails here, Qt Test does not run that test.
// The settings must be written before openWindow, because the window loads them at start-up.
void TestAccessibility::init() {
    QVERIFY(setUpWindowTest());
    Site site;
    site.name = QStringLiteral("현장 하나");
    QVERIFY(pq::test::writeFile(settingsPath(), pq::test::settingsImage({{0, site}})));
    openWindow();
}

// Walks the window as assistive technology does, from the window down: every button, box,
// field, list and view answers with a name, and the walk reaches all of them.
void TestAccessibility::everyInteractiveControlReportsAName() {
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(m_window.get());
    QVERIFY(root);
    QList<QPair<QObject*, QString>> found;
    collect(root, found);

    QSet<QString> reached;
    for (const auto& [object, name] : found) {
        const QString id = object ? object->objectName() : QStringLiteral("?");
        QVERIFY2(
            !name.trimmed().isEmpty(),
            qPrintable(
                QStringLiteral("%1 (%2) has no name").arg(id, object->metaObject()->className())));
        reached.insert(id);
    }
    // The name check above would also pass on an empty or cut-off walk, so these controls must
    // have been met by object name as well.
    const QStringList controls = {"ED_FileName",
                                  "Btn_ListAdd",
                                  "Btn_Selected_Delete",
                                  "ProjectView",
                                  "Btn_Start",
                                  "Btn_Change",
                                  "Btn_Close",
                                  "CB_Auto",
                                  "ED_Index",
                                  "Ed_Count",
                                  "CB_FileDelete",
                                  "Ed_StartNo",
                                  "ED_InitValue_Setting_PathChangeSave",
                                  "SpeedButton3",
                                  "ED_InitValue_Setting_PathSave1",
                                  "SpeedButton1",
                                  "ED_InitValue_Setting_PathSave2",
                                  "SpeedButton2",
                                  "Btn_DetailSave",
                                  "Mm_Original",
                                  "Mm_Original_Result"};
    for (const QString& name : controls)
        QVERIFY2(reached.contains(name), qPrintable(name + " not reached by the walk"));

    // The same holds for every such widget, whether or not the walk went through it.
    for (QWidget* w : m_window->findChildren<QWidget*>()) {
        // isVisibleTo asks whether the widget would show once the window does, so only those
        // hidden within the window are skipped.
        if (!w->isVisibleTo(m_window.get()) || qobject_cast<QScrollBar*>(w))
            continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        if (iface && interactiveRole(iface->role()))
            QVERIFY2(!iface->text(QAccessible::Name).trimmed().isEmpty(),
                     qPrintable(w->objectName() + " has no name"));
    }
}

void TestAccessibility::labelsNameTheirFields_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("field");
    QTest::newRow("index") << "Label2"
                           << "ED_Index";
    QTest::newRow("sensor count") << "Label3"
                                  << "Ed_Count";
    QTest::newRow("sensor start") << "Label4"
                                  << "Ed_StartNo";
    QTest::newRow("source file") << "Label7"
                                 << "ED_InitValue_Setting_PathChangeSave";
    QTest::newRow("result file 1") << "Label24"
                                   << "ED_InitValue_Setting_PathSave1";
    QTest::newRow("result file 2") << "Label6"
                                   << "ED_InitValue_Setting_PathSave2";
}

void TestAccessibility::labelsNameTheirFields() {
    QFETCH(QString, label);
    QFETCH(QString, field);
    auto* l = control<QLabel>(qPrintable(label));
    auto* f = control<QLineEdit>(qPrintable(field));
    // The buddy link is what gives the field its name: Qt takes a widget's accessible name from
    // its label when none is set on the widget itself.
    QCOMPARE(l->buddy(), f);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(f);
    QCOMPARE(iface->text(QAccessible::Name), l->text());
    const auto labelledBy = iface->relations(QAccessible::Label);
    // A field may have several relations, so it is enough that one leads back to this very label
    // object.
    QVERIFY(std::any_of(labelledBy.begin(), labelledBy.end(),
                        [l](const auto& r) { return r.first->object() == l; }));
}

void TestAccessibility::pictureButtonsHaveNamesAndTooltips_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("name");
    QTest::newRow("source file") << "SpeedButton3" << QStringLiteral("변경파일 선택");
    QTest::newRow("result file 1") << "SpeedButton1" << QStringLiteral("저장파일1 선택");
    QTest::newRow("result file 2") << "SpeedButton2" << QStringLiteral("저장파일2 선택");
}

void TestAccessibility::pictureButtonsHaveNamesAndTooltips() {
    QFETCH(QString, button);
    QFETCH(QString, name);
    auto* b = control<QToolButton>(qPrintable(button));
    QCOMPARE(b->toolTip(), name);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(b);
    // This is a role interactiveRole accepts, so the walk in the first test records these buttons
    // too.
    QCOMPARE(iface->role(), QAccessible::PushButton);
    QCOMPARE(iface->text(QAccessible::Name), name);
    // Still a picture without focus, as placed.
    QCOMPARE(b->focusPolicy(), Qt::NoFocus);
    // With no text on its face, the button cannot take its name from there.
    QVERIFY(b->text().isEmpty());
}

// The view is read by what is on screen: a million-line view answers with a screenful,
// and scrolling changes the answer.
void TestAccessibility::lineViewExposesTheLinesOnScreen() {
    LineView* view = m_window->Mm_Original;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::EditableText);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("원본데이터"));
    // Before setLines the value is the same text as the name, so the comparisons below also show
    // that the value follows the new lines.
    QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("원본데이터"));
    QVERIFY(iface->state().multiLine);
    QVERIFY(iface->state().focusable);
    QCOMPARE(QAccessible::queryAccessibleInterface(m_window->Mm_Original_Result)
                 ->text(QAccessible::Name),
             QStringLiteral("변환데이터"));

    QStringList lines;
    // Each line carries its own index, for example 줄2,t,6 for i = 2, so a slice that is off by one
    // line cannot compare equal.
    for (int i = 0; i < 5000; ++i)
        lines << QStringLiteral("줄%1,t,%2").arg(i).arg(i * 3);
    view->setLines(std::make_shared<const LineStore>(LineStore::fromLines(lines)));
    // Lets pending events run before the visible range is read.
    QCoreApplication::processEvents();
    const qsizetype last = view->lastVisibleLine();
    // The bounds make sure that more than one line shows but not all 5000; otherwise the next
    // comparison could not tell a screenful from the whole text.
    QVERIFY(last > 0 && last < 4999);
    QCOMPARE(iface->text(QAccessible::Value), lines.mid(0, last + 1).join('\n'));

    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    const qsizetype first = view->firstVisibleLine();
    QVERIFY(first > 0);
    QCOMPARE(view->lastVisibleLine(), 4999);
    QCOMPARE(iface->text(QAccessible::Value), lines.mid(first).join('\n'));
}

void TestAccessibility::lineViewTextInterfaceFollowsTheCaret() {
    LineView* view = m_window->Mm_Original_Result;
    view->setLines(std::make_shared<const LineStore>(
        LineStore::fromLines({QStringLiteral("ab,c"), QStringLiteral("가나,d")})));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view);
    QAccessibleTextInterface* text = iface->textInterface();
    QVERIFY(text);
    // The break between lines counts as one character: 4 for the first line, 1 for the break and 4
    // for the second make 9.
    QCOMPARE(text->characterCount(), 9);
    QCOMPARE(text->text(0, 9), QStringLiteral("ab,c\n가나,d"));
    view->setCaret({1, 2});
    QCOMPARE(text->cursorPosition(), 7);
    text->setCursorPosition(2);
    QCOMPARE(view->caret().line, 0);
    QCOMPARE(view->caret().column, 2);
}

// The moc include after this is needed because the Q_OBJECT class is defined in a source file, not
// a header.
QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
