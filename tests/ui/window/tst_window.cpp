/*
 * Opens the real main window and checks its captions, geometry, Tab order, start-up from the
 * settings file, selection of a site, load errors and closing. A test that needs stored sites
 * writes the settings image first and calls openWindow afterwards, because opening is what loads
 * the file. Results are then read from the widgets, from the records held by the tree nodes and
 * from the globals _Deviceinfo and _Selected_index, so a test can tell the loaded table from what
 * the window made of it. Checks that depend on the event loop use the QTRY macros, which keep
 * polling until the value arrives or time runs out.
 */
#include "support/windowtest.h"

#include "log/errorlog.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "sites/sitetable.h"
#include "ui/dialogs.h"
#include "ui/lineview.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace pq;
using pq::test::Site;

// Qt Test runs the private slots in the order they are declared. The window, the folder and the
// settings path come from the WindowTest base.
class TestWindow : public pq::test::WindowTest {
    Q_OBJECT

private slots:

    void captionsAndInitialState();
    // Qt Test pairs a slot ending in _data with the slot of the same name without it: the first
    // fills a table, the second runs once per row and so opens a new window for each.
    void settingAreaPlaces_data();
    void settingAreaPlaces();
    void dockedStripsAndColumns();
    void wideningWidensOnlyTheRightSide();
    void focusOrder();
    void startupPass_data();
    void startupPass();
    void startupWithGapInTable();
    void clickOnSiteShowsItAndChoosesIt();
    void loadErrorIsLoggedAndWindowStillOpens();
    void enablingAnEnabledTimerKeepsItsInterval();
    void closeButtonStopsTimerAndClosesWindow();
    void closeRequestFromWindowManagerTakesSamePath();
};

// Pins what the operator sees before touching anything. The texts are compared exactly, so a
// changed caption has to be changed here too.
void TestWindow::captionsAndInitialState() {
    openWindow();
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Morvanta Ver2.3"));
    QCOMPARE(m_window->size(), QSize(968, 647));
    QCOMPARE(control<QPushButton>("Btn_Start")->text(), QStringLiteral("실행중"));
    QCOMPARE(control<QPushButton>("Btn_Change")->text(), QStringLiteral("변환"));
    QCOMPARE(control<QPushButton>("Btn_Close")->text(), QStringLiteral("닫기"));
    QCOMPARE(control<QPushButton>("Btn_ListAdd")->text(), QStringLiteral("추가"));
    QCOMPARE(control<QPushButton>("Btn_Selected_Delete")->text(), QStringLiteral("선택삭제"));
    QCOMPARE(control<QPushButton>("Btn_DetailSave")->text(), QStringLiteral("설정저장"));

    // This box is ticked but hidden, so its value counts although the operator cannot change it.
    // Both halves are checked because neither follows from the other.
    auto* append = control<QCheckBox>("CB_Append");
    QVERIFY(append->isChecked());
    QVERIFY(!append->isVisible());
    auto* index = control<QLineEdit>("ED_Index");
    QVERIFY(!index->isEnabled());
    QVERIFY(index->isReadOnly());
    QCOMPARE(index->text(), QStringLiteral("0"));
    QVERIFY(!control<QLabel>("Label2")->isEnabled());
    QCOMPARE(control<QLineEdit>("Ed_Count")->text(), QStringLiteral("0"));
    QCOMPARE(control<QLineEdit>("Ed_StartNo")->text(), QStringLiteral("0"));

    auto* hint = control<QLabel>("Label5");
    QVERIFY(hint->font().bold());
    QCOMPARE(hint->palette().color(QPalette::WindowText), QColor(Qt::red));

    // Both views open with one heading line instead of being empty, so a line count of 1 here does
    // not mean that data was loaded.
    auto* source = control<LineView>("Mm_Original");
    auto* result = control<LineView>("Mm_Original_Result");
    QCOMPARE(source->lineCount(), 1);
    QCOMPARE(source->lineText(0), QStringLiteral("원본데이터"));
    QCOMPARE(result->lineText(0), QStringLiteral("변환데이터"));

    QVERIFY(m_window->Timer1->isActive());
    QCOMPARE(m_window->Timer1->interval(), 1000);
    QVERIFY(control<QStatusBar>("StatusBar1")->currentMessage().isEmpty());
    // NoFocus keeps the three path buttons out of the Tab chain and stops a click from taking the
    // focus out of a field. That is why focusOrder does not list them.
    for (const char* name : {"SpeedButton1", "SpeedButton2", "SpeedButton3"}) {
        auto* b = control<QToolButton>(name);
        QVERIFY(!b->icon().isNull());
        QCOMPARE(b->focusPolicy(), Qt::NoFocus);
    }
}

void TestWindow::settingAreaPlaces_data() {
    QTest::addColumn<QString>("name");
    // QRect keeps a width of -1 as given, so settingAreaPlaces can recognise such a row and check
    // the position alone. Text size depends on the font in use and cannot be pinned to a pixel.
    QTest::addColumn<QRect>("geometry"); // width/height -1: the text decides

    QTest::newRow("CB_Auto") << "CB_Auto" << QRect(19, 5, 71, 17);
    QTest::newRow("Label2") << "Label2" << QRect(111, 5, -1, -1);
    QTest::newRow("ED_Index") << "ED_Index" << QRect(148, 0, 35, 21);
    QTest::newRow("Label3") << "Label3" << QRect(287, 7, -1, -1);
    QTest::newRow("Ed_Count") << "Ed_Count" << QRect(340, 1, 35, 21);
    QTest::newRow("CB_Append") << "CB_Append" << QRect(377, 5, 65, 17);
    QTest::newRow("CB_FileDelete") << "CB_FileDelete" << QRect(19, 27, 62, 17);
    QTest::newRow("Label4") << "Label4" << QRect(271, 27, -1, -1);
    QTest::newRow("Ed_StartNo") << "Ed_StartNo" << QRect(340, 23, 35, 21);
    QTest::newRow("Label5") << "Label5" << QRect(81, 51, 547, 16);
    QTest::newRow("Label7") << "Label7" << QRect(20, 76, -1, -1);
    // The row label only appears in the test report. The widget is looked up by the first column,
    // which must hold the full object name.
    QTest::newRow("PathChangeSave")
        << "ED_InitValue_Setting_PathChangeSave" << QRect(81, 73, 522, 21);
    QTest::newRow("SpeedButton3") << "SpeedButton3" << QRect(609, 69, 26, 25);
    QTest::newRow("Label24") << "Label24" << QRect(14, 101, -1, -1);
    QTest::newRow("PathSave1") << "ED_InitValue_Setting_PathSave1" << QRect(81, 98, 522, 21);
    QTest::newRow("SpeedButton1") << "SpeedButton1" << QRect(609, 94, 26, 25);
    QTest::newRow("Label6") << "Label6" << QRect(14, 125, -1, -1);
    QTest::newRow("PathSave2") << "ED_InitValue_Setting_PathSave2" << QRect(81, 122, 522, 21);
    QTest::newRow("SpeedButton2") << "SpeedButton2" << QRect(609, 121, 26, 25);
}

void TestWindow::settingAreaPlaces() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    openWindow();
    QWidget* w = m_window->findChild<QWidget*>(name);
    QVERIFY(w);
    // pos() is relative to the parent, so the coordinates in the table mean something only while
    // the widget sits directly in Pnl_Setting.
    QCOMPARE(w->parentWidget()->objectName(), QStringLiteral("Pnl_Setting"));
    QCOMPARE(w->pos(), geometry.topLeft());
    if (geometry.width() >= 0)
        QCOMPARE(w->size(), geometry.size());
}

// Fixes the sizes at the opening window size. wideningWidensOnlyTheRightSide repeats several of
// them after a resize to show which ones must not move.
void TestWindow::dockedStripsAndColumns() {
    openWindow();
    QCOMPARE(control<QWidget>("Pnl_Center_Left")->width(), 225);
    QCOMPARE(control<QWidget>("Pnl_Center_Left_Top")->height(), 36);
    QCOMPARE(control<QWidget>("Pnl_Center_Left_TopButton")->height(), 63);
    QCOMPARE(control<QWidget>("Panel1")->height(), 30);
    QCOMPARE(control<QWidget>("Panel4")->height(), 33);
    QCOMPARE(control<QWidget>("Pnl_Setting")->height(), 147);
    QCOMPARE(control<QWidget>("StatusBar1")->height(), 19);
    QCOMPARE(control<QLineEdit>("ED_FileName")->geometry(), QRect(3, 7, 216, 21));
    for (const char* name : {"Btn_Start", "Btn_Change", "Btn_Close"})
        QCOMPARE(control<QWidget>(name)->size(), QSize(97, 31));
    auto* start = control<QWidget>("Btn_Start");
    auto* change = control<QWidget>("Btn_Change");
    auto* closeButton = control<QWidget>("Btn_Close");
    // Only the order from left to right is checked, not exact positions.
    QVERIFY(start->x() < change->x());
    QVERIFY(change->x() < closeButton->x()); // "닫기" outermost on the right
    QCOMPARE(control<QWidget>("Btn_DetailSave")->width(), 95);
    QCOMPARE(control<QWidget>("Btn_DetailSave")->height(), 145);
    QCOMPARE(control<QWidget>("Mm_Original")->width(), 368);
    QCOMPARE(control<QWidget>("Mm_Original_Result")->width(), 368);
    // QRect::right() is the last column inside the rectangle, so one more is the first column
    // after it. A view at x 0 and 368 wide has right() 367, and its neighbour must start at 368,
    // with neither gap nor overlap.
    QCOMPARE(control<QWidget>("Mm_Original_Result")->x(),
             control<QWidget>("Mm_Original")->geometry().right() + 1);
}

void TestWindow::wideningWidensOnlyTheRightSide() {
    openWindow();
    auto* save = control<QWidget>("Btn_DetailSave");
    auto* setting = control<QWidget>("Pnl_Setting");
    auto* tree = control<QWidget>("ProjectView");
    // Taken before the resize, since the later check compares growth and not an absolute height.
    const int treeHeight = tree->height();
    m_window->resize(1300, 800);
    // Three nested bevels of one pixel on each side stand between the window and the area.
    QTRY_COMPARE(setting->width(), m_window->width() - 225 - 6);
    QCOMPARE(control<QWidget>("Pnl_Center_Left")->width(), 225);
    // With the window 1300 wide the area is 1300 - 225 - 6 = 1069, so its last column is 1068. The
    // button must end at 1067, which leaves one column for the border.
    QCOMPARE(save->geometry().right(), setting->width() - 2);
    QCOMPARE(control<QWidget>("Mm_Original")->width(), 368);
    QCOMPARE(control<QWidget>("Mm_Original_Result")->width(), 368);
    QCOMPARE(control<QWidget>("Pnl_Setting")->height(), 147);
    // The tree takes the whole gain in height: 800 - 647 = 153 pixels. The 147 of the setting area
    // above stays as it was.
    QCOMPARE(tree->height(), treeHeight + (800 - 647));
    QCOMPARE(control<QWidget>("ED_InitValue_Setting_PathSave1")->pos(), QPoint(81, 98));
}

void TestWindow::focusOrder() {
    openWindow();
    m_window->activateWindow();
    // Activation reaches the window through the event loop, so the focus may arrive a little
    // later. The walk below starts from this same field.
    QTRY_COMPARE(QApplication::focusWidget(), control<QWidget>("ED_FileName"));
    const QStringList expected = {"ED_FileName",
                                  "Btn_ListAdd",
                                  "Btn_Selected_Delete",
                                  "ProjectView",
                                  "Btn_Change",
                                  "Btn_Close",
                                  "Btn_Start",
                                  "ED_InitValue_Setting_PathSave1",
                                  "ED_InitValue_Setting_PathSave2",
                                  "Ed_StartNo",
                                  "Ed_Count",
                                  "CB_FileDelete",
                                  "ED_InitValue_Setting_PathChangeSave",
                                  "CB_Auto",
                                  "Btn_DetailSave",
                                  "Mm_Original",
                                  "Mm_Original_Result"};
    QStringList seen;
    QWidget* w = control<QWidget>("ED_FileName");
    // Follows Qt's focus chain without sending Tab keys. The chain is a ring that also holds
    // widgets Tab would pass over, so the inner loop steps at least once and goes on past those
    // that refuse Tab, are disabled, hidden or unnamed. ED_Index drops out as disabled and
    // CB_Append as hidden. The walk cannot run forever, because the starting field itself meets
    // the conditions.
    for (int i = 0; i < expected.size(); ++i) {
        seen << w->objectName();
        do {
            w = w->nextInFocusChain();
        } while (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisible() ||
                 w->objectName().isEmpty());
    }
    QCOMPARE(seen, expected);
}

void TestWindow::startupPass_data() {
    QTest::addColumn<int>("sites");
    QTest::newRow("no sites") << 0;
    QTest::newRow("three sites") << 3;
}

// Covers start-up with an empty list and with three sites. The values differ from site to site, so
// a field filled from the wrong record shows up: site 2 has start 3, count 12 and both boxes
// ticked.
void TestWindow::startupPass() {
    QFETCH(int, sites);
    std::vector<std::pair<int, Site>> stored;
    for (int i = 0; i < sites; ++i) {
        stored.push_back({i, pq::test::site({.name = QStringLiteral("현장 %1").arg(i + 1),
                                             .start = QString::number(i + 1),
                                             .count = QString::number(10 + i),
                                             .source = QStringLiteral("/data/in%1.txt").arg(i),
                                             .save1 = QStringLiteral("/data/out%1a.txt").arg(i),
                                             .save2 = QStringLiteral("/data/out%1b.txt").arg(i),
                                             .autoRun = i % 2 == 0,
                                             .deleteSource = i == 2})});
    }
    if (sites > 0) {
        QByteArray image = pq::test::settingsImage(stored);
        // Records are 2064 bytes long, so record 2 starts at byte 4128. This changes byte 6188,
        // its automatic-run flag, and the next line changes byte 4132, in its TreeIndex.
        image[2 * 2064 + 2060] = 7; // any non-zero flag byte reads as ticked
        image[2 * 2064 + 4] = 42;   // stored TreeIndex, recomputed by the pass
        QVERIFY(pq::test::writeFile(settingsPath(), image));
    }
    openWindow();

    // Start-up selects the last node in the tree but does not count as a choice by the operator,
    // so the index stays at -1 until a node is clicked.
    QCOMPARE(_Selected_index, -1);
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), sites);
    if (sites == 0) {
        QCOMPARE(m_window->Ed_Count->text(), QStringLiteral("0"));
        QCOMPARE(m_window->Ed_StartNo->text(), QStringLiteral("0"));
        QCOMPARE(m_window->ED_Index->text(), QStringLiteral("0"));
        QVERIFY(m_window->ED_FileName->text().isEmpty());
        QVERIFY(!m_window->CB_Auto->isChecked());
        QVERIFY(!QFile::exists(settingsPath())); // start-up never creates it
        return;
    }
    // The fields show the last site, and the last node is selected.
    QCOMPARE(m_window->ED_FileName->text(), QStringLiteral("현장 3"));
    QCOMPARE(m_window->Ed_Count->text(), QStringLiteral("12"));
    QCOMPARE(m_window->Ed_StartNo->text(), QStringLiteral("3"));
    QCOMPARE(m_window->ED_InitValue_Setting_PathChangeSave->text(),
             QStringLiteral("/data/in2.txt"));
    // The field shows the stored 42, while the node's own record gets its position, 2. The
    // difference shows that the fields are filled from the values as loaded.
    QCOMPARE(m_window->ED_Index->text(), QStringLiteral("42"));
    QVERIFY(m_window->CB_Auto->isChecked());
    QVERIFY(m_window->CB_FileDelete->isChecked());
    QCOMPARE(m_window->ProjectView->selectedItems().value(0),
             m_window->ProjectView->topLevelItem(2));
    // Every node owns its record now, with the slot's values and its own position.
    for (int i = 0; i < sites; ++i) {
        const InfoSet* record = m_window->nodeRecord(i);
        QVERIFY(record);
        // The address must lie outside the table's array. A node pointing into the table would
        // pass the value checks below, yet its changes would write through to _Deviceinfo.
        QVERIFY(record < &_Deviceinfo[0] || record >= &_Deviceinfo[MaxCount]);
        QCOMPARE(record->TreeIndex, i);
        QCOMPARE(record->TreeLevel, 0);
        QCOMPARE(record->TreeParentsIndex, -1);
        QCOMPARE(FieldToText(record->Name), FieldToText(_Deviceinfo[i].Name));
        QCOMPARE(FieldToText(record->SaveFile2), QStringLiteral("/data/out%1b.txt").arg(i));
        QCOMPARE(FieldToText(record->SensorCount), QString::number(10 + i));
    }
    // The copy turns the flag into plain 0 or 1, so the stored 7 becomes 1 in the node's record.
    QCOMPARE(int(m_window->nodeRecord(2)->AutoStaut), 1);
    QCOMPARE(int(_Deviceinfo[2].AutoStaut), 7); // the table stays as loaded
}

// Slots 2 to 4 are empty and get no node, so node position and slot number part ways: slot 5
// becomes node 2. Code that uses one as the other goes wrong from the first gap on.
void TestWindow::startupWithGapInTable() {
    std::vector<std::pair<int, Site>> stored;
    for (int slot : {0, 1, 5}) {
        Site s;
        s.name = QStringLiteral("site%1").arg(slot);
        s.source = QStringLiteral("/in/%1").arg(slot);
        stored.push_back({slot, s});
    }
    QVERIFY(pq::test::writeFile(settingsPath(), pq::test::settingsImage(stored)));
    openWindow();
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 3);
    QCOMPARE(m_window->ProjectView->topLevelItem(2)->text(0), QStringLiteral("site5"));
    QCOMPARE(FieldToText(m_window->nodeRecord(2)->ChangFile), QStringLiteral("/in/5"));
}

void TestWindow::clickOnSiteShowsItAndChoosesIt() {
    std::vector<std::pair<int, Site>> stored;
    for (int i = 0; i < 3; ++i) {
        Site s;
        s.name = QStringLiteral("s%1").arg(i);
        s.count = QString::number(i + 5);
        stored.push_back({i, s});
    }
    QVERIFY(pq::test::writeFile(settingsPath(), pq::test::settingsImage(stored)));
    openWindow();
    QTreeWidget* tree = m_window->ProjectView;
    // visualItemRect answers in viewport coordinates, so the clicks must be sent to the viewport
    // and not to the tree itself.
    const QRect first = tree->visualItemRect(tree->topLevelItem(0));
    // A text no site could have stored: once it is gone, the click has really refilled the field,
    // and the unsaved edit is dropped.
    m_window->Ed_Count->setText(QStringLiteral("edited, not applied"));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, first.center());
    QTRY_COMPARE(_Selected_index, 0);
    QCOMPARE(m_window->Ed_Count->text(), QStringLiteral("5"));
    QCOMPARE(m_window->ED_FileName->text(), QStringLiteral("s0"));

    // A click beside every node keeps the selection and shows that site again.
    m_window->Ed_Count->setText(QStringLiteral("edited again"));
    // Three pixels above the bottom edge lies well below the three nodes, so this click hits empty
    // space.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      QPoint(first.center().x(), tree->viewport()->height() - 3));
    QTRY_COMPARE(m_window->Ed_Count->text(), QStringLiteral("5"));
    QCOMPARE(_Selected_index, 0);
    QCOMPARE(tree->selectedItems().value(0), tree->topLevelItem(0));
}

void TestWindow::loadErrorIsLoggedAndWindowStillOpens() {
    // A settings file of one record: loading fills slot 0 and fails.
    Site only;
    only.name = QStringLiteral("only");
    QByteArray shortImage = pq::test::settingsImage({{0, only}});
    // Exactly one whole record remains, so slot 0 reads completely and the read for slot 1 finds
    // no bytes.
    shortImage.truncate(2064);
    QVERIFY(pq::test::writeFile(settingsPath(), shortImage));
    openWindow();
    QVERIFY(m_window->isVisible());
    // Slot 0 holds a name, yet no node appears: after a failed load the tree stays empty.
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 0);
    QCOMPARE(_Selected_index, -1);
    QCOMPARE(FieldToText(_Deviceinfo[0].Name), QStringLiteral("only"));
    // The whole file is compared, so the error must be logged exactly once. The time can be
    // compared to the second only because the tests run on a fixed clock.
    QCOMPARE(pq::test::readFile(m_dir->filePath("LogFile.Log")),
             QByteArray("Read beyond end of file - 2024-03-05 14:07:09\r\n"));
    // The operator gets no message box for this error; the log is its only trace.
    QVERIFY(boxes::shownBoxes().isEmpty());
}

void TestWindow::enablingAnEnabledTimerKeepsItsInterval() {
    openWindow();
    m_window->Btn_StartClick(); // stopped: no cycle in the way
    m_window->setTimer1Enabled(true);
    // Lets about a third of the 1000 ms interval pass. Had the second call restarted the timer,
    // the remaining time would jump back to nearly 1000 and miss the limit of 750, which leaves a
    // little room above 700.
    QTRY_VERIFY(m_window->Timer1->remainingTime() < 700);
    m_window->setTimer1Enabled(true);
    QVERIFY(m_window->Timer1->remainingTime() < 750);
    m_window->setTimer1Enabled(false);
    QVERIFY(!m_window->Timer1->isActive());
}

void TestWindow::closeButtonStopsTimerAndClosesWindow() {
    openWindow();
    // Without this check the later one would prove nothing, as a timer that never ran is inactive
    // too.
    QVERIFY(m_window->Timer1->isActive());
    QTest::mouseClick(m_window->Btn_Close, Qt::LeftButton);
    QTRY_VERIFY(!m_window->isVisible());
    QVERIFY(!m_window->Timer1->isActive());
    QCOMPARE(m_window->Btn_Start->text(), QStringLiteral("실행중")); // caption unchanged
    QVERIFY(!QFile::exists(settingsPath()));                         // nothing saved
}

void TestWindow::closeRequestFromWindowManagerTakesSamePath() {
    openWindow();
    QCloseEvent event;
    // sendEvent delivers the event before it returns, so the results can be checked at once. A
    // close event starts out accepted, so isAccepted() shows that the window did not refuse it.
    QApplication::sendEvent(m_window.get(), &event);
    QVERIFY(event.isAccepted());
    QVERIFY(!m_window->Timer1->isActive());
}

// Supplies main() with a QApplication, which widgets need. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file and not in a header.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
