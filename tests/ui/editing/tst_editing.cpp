// Site list editing on the real window: "추가", "선택삭제" and "설정저장" clicked as a user
// would, with the bytes of "Setting.dat" checked after every action.

#include "support/windowtest.h"

#include "platform/clock.h"
#include "platform/paths.h"
#include "sites/sitetable.h"
#include "ui/dialogs.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <cstring>
#include <memory>

using namespace pq;
using pq::test::Site;

namespace {

const QString NoSiteSelected = QStringLiteral("선택된 현장이 없습니다.");
const QString ListFull = QStringLiteral("등록 최대치 초과 하였습니다.");
const QString EnterName = QStringLiteral("이름을 입력하세요.");
const QString DeleteQuestion = QStringLiteral("Are you sure you want to delete the List?\r\n");
const QString PathNotStorable =
    QStringLiteral("이 경로는 그대로 저장할 수 없습니다. 코드 페이지 949에 없는 문자가 있거나 "
                   "255바이트보다 깁니다. 다른 경로를 지정하세요.");

constexpr int SlotSize = int(sizeof(InfoSet));

// --- The settings image as the rules of the two saves change it ---------------------

InfoSet slotAt(const QByteArray& image, int slot) {
    // A copy, not a view into the image: a changed record reaches the image only through
    // putSlot().
    InfoSet r;
    std::memcpy(&r, image.constData() + qsizetype(slot) * SlotSize, sizeof r);
    return r;
}

void putSlot(QByteArray& image, int slot, const InfoSet& r) {
    std::memcpy(image.data() + qsizetype(slot) * SlotSize, &r, sizeof r);
}

// A save carries the length byte and the text; the bytes after the text stay.
void copyText(const StringField& from, StringField& to) {
    // The length byte counts the text alone, hence the one more byte: a text of 6 bytes copies 7,
    // and whatever stood from byte 7 on remains.
    std::memcpy(to.bytes, from.bytes, size_t(from.bytes[0]) + 1);
}

// What a save writes into a slot for a node record (InitDATE, InitFile and the
// reserved bytes stay as the slot had them).
void storeRecord(QByteArray& image, int slot, const InfoSet& record) {
    // Begins with the slot's present bytes, so what is not assigned below survives. This is how
    // the expected image keeps an old InitDATE or the tail of a longer name.
    InfoSet s = slotAt(image, slot);
    s.TreeLevel = record.TreeLevel;
    s.TreeIndex = record.TreeIndex;
    s.TreeParentsIndex = record.TreeParentsIndex;
    copyText(record.Name, s.Name);
    copyText(record.SensorStart, s.SensorStart);
    copyText(record.SensorCount, s.SensorCount);
    copyText(record.ChangFile, s.ChangFile);
    copyText(record.SaveFile1, s.SaveFile1);
    copyText(record.SaveFile2, s.SaveFile2);
    s.AutoStaut = record.AutoStaut;
    s.DelStaut = record.DelStaut;
    putSlot(image, slot, s);
}

// A slot past the last node: no index, empty texts, both flags off; the rest stays.
void clearSlot(QByteArray& image, int slot) {
    InfoSet s = slotAt(image, slot);
    // TreeLevel and TreeParentsIndex are not touched: a slot that held level 7 still holds it
    // after being cleared. The -1 also makes a cleared slot differ from the zero bytes of a fresh
    // image.
    s.TreeIndex = -1;
    for (StringField* f :
         {&s.Name, &s.SensorStart, &s.SensorCount, &s.ChangFile, &s.SaveFile1, &s.SaveFile2})
        f->bytes[0] = 0;
    s.AutoStaut = 0;
    s.DelStaut = 0;
    putSlot(image, slot, s);
}

// The record a node holds after start-up: its slot's values at its own position.
InfoSet startupRecord(const QByteArray& image, int slot, int position) {
    InfoSet r = slotAt(image, slot);
    r.TreeLevel = 0;
    // The position in the list, not the slot: gaps are closed at start-up, so a site in slot 2
    // behind an empty slot 1 becomes node 1.
    r.TreeIndex = position;
    r.TreeParentsIndex = -1;
    // Flags are brought to 0 or 1, so a slot with 5 in AutoStaut is expected to be saved as 1.
    r.AutoStaut = r.AutoStaut ? 1 : 0;
    r.DelStaut = r.DelStaut ? 1 : 0;
    return r;
}

// The record a new site starts with.
InfoSet addedRecord(const QString& name) {
    InfoSet r;
    // Zeroes the level, both flags and the length bytes of the three paths, which are not set
    // below but which storeRecord() copies.
    std::memset(&r, 0, sizeof r);
    // The add leaves -1 here in the node and in the file, though the node has a position; ED_Index
    // shows -1 once the site is clicked.
    r.TreeIndex = -1;
    r.TreeParentsIndex = -1;
    TextToField(name, r.Name);
    TextToField(QStringLiteral("0"), r.SensorStart);
    TextToField(QStringLiteral("0"), r.SensorCount);
    return r;
}

QByteArray emptyImage() {
    return QByteArray(int(SettingFileSize), '\0');
}

// Empty when equal; otherwise where the first difference is, to read in a failure.
QString firstDifference(const QByteArray& actual, const QByteArray& expected) {
    // Sizes first: the loop below indexes both arrays by the length of one.
    if (actual.size() != expected.size())
        return QStringLiteral("%1 bytes, expected %2").arg(actual.size()).arg(expected.size());
    // Offset 2 * SlotSize + 4 reads as slot 2, byte 4. The cast to quint8 prints a byte such as
    // 0xFF as 255, not as a character or a negative number.
    for (qsizetype i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i])
            return QStringLiteral("slot %1, byte %2: %3, expected %4")
                .arg(i / SlotSize)
                .arg(i % SlotSize)
                .arg(quint8(actual[i]))
                .arg(quint8(expected[i]));
    return {};
}

Site site(const QString& name, int n) {
    // The number tells the sites apart: n = 1 gives start 3, count 11 and the automatic run; n = 2
    // gives start 4, count 12 and the deleted source. Tests that expect a count of 10 or 12 rely
    // on this.
    return pq::test::site({.name = name,
                           .start = QString::number(n + 2),
                           .count = QString::number(n + 10),
                           .source = QStringLiteral("/data/in%1.txt").arg(n),
                           .save1 = QStringLiteral("/data/out%1-1.txt").arg(n),
                           .save2 = QStringLiteral("/data/out%1-2.txt").arg(n),
                           .autoRun = n % 2 == 1,
                           .deleteSource = n == 2});
}

// Sites in slots 0 and 2, slot 0 with level 7 and slot 2 with an InitDATE: any save of
// the table or of one site writes bytes different from these.
QByteArray sentinelImage() {
    // The gap at slot 1 makes node and slot numbers differ: B is node 1 but lies in slot 2, so a
    // save of the table moves it.
    QByteArray image = pq::test::settingsImage(
        {{0, site(QStringLiteral("A 현장"), 0)}, {2, site(QStringLiteral("B 현장"), 1)}});
    InfoSet first = slotAt(image, 0);
    // A save stores level 0, so a 7 that is still here shows that slot 0 was not written.
    first.TreeLevel = 7;
    putSlot(image, 0, first);
    InfoSet third = slotAt(image, 2);
    // Saves leave InitDATE alone, so this date stays in slot 2 even when another site's record is
    // written over it.
    TextToField(QStringLiteral("2019-05-01"), third.InitDATE);
    putSlot(image, 2, third);
    return image;
}

// `count` sites in slots 0.., the first name the longest.
QByteArray contiguousImage(int count) {
    std::vector<std::pair<int, Site>> sites;
    // The long first name leaves a tail behind when a shorter one is saved over it, so a save that
    // wiped or carried the bytes after the text would show.
    for (int i = 0; i < count; ++i)
        sites.push_back({i, site(i == 0 ? QStringLiteral("첫째 현장, 이름이 가장 긴")
                                        : QStringLiteral("현장 %1").arg(i + 1),
                                 i)});
    return pq::test::settingsImage(sites);
}

} // namespace

// A typical test here opens the window on a known image, acts through clicks, then applies
// storeRecord() and clearSlot() to a copy of that image and compares it with the file byte by
// byte. The base's init() and cleanup() give every test function a new folder, so no test sees
// another's file.
class TestEditing : public pq::test::WindowTest {
    Q_OBJECT

public:
    // With the guard on, a box that no queued answer covers is closed and fails the test; the two
    // tests that look at a real box turn the guard off first.
    TestEditing() : WindowTest(/*guardBoxes*/ true) {}

private slots:
    void initTestCase();

    void firstSiteGoesIntoEmptyList();
    void addingNames_data();
    void addingNames();
    void the255thSiteFitsAndThe256thIsRefused();
    void addingWhileSiteIsSelectedRefillsFieldsFromIt();
    void deletingTheOnlySiteClearsEverySlot();
    void deletingFirstOfThreeMovesTheOthersUp();
    void deleteNeedsSelectedNodeAndYes_data();
    void deleteNeedsSelectedNodeAndYes();
    void saveRightAfterStartUpIsRefusedWhileDeleteWorks();
    void renamedLabelIsStoredBySave();
    void saveWithNoNodeAtChosenIndexChangesNothing_data();
    void saveWithNoNodeAtChosenIndexChangesNothing();
    void noticeIsCentredAndTicksGoOnWhileItIsOpen();
    void confirmationOpensAtWindowCornerAndEnterMeansYes();
    void unstorablePathIsRefusedBySave_data();
    void unstorablePathIsRefusedBySave();
    void storedPathKeepsItsBytesThroughSaveAndAdd();

private:
    TFmMorvanta* openWindow(const QByteArray& settings = {});
    QByteArray settings() const { return pq::test::readFile(settingsPath()); }
    // The click is delivered at once, so the button's handler, with a modal box it opens, has
    // returned before the next line of the test. Answers and watches must therefore be in place
    // before the call.
    void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    void verifyNotice(int box, const QString& text);
};

void TestEditing::initTestCase() {
    // Runs once, before the first test function; verifyNotice() expects this name as the caption
    // of a notice.
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
}

// Hides the base's openWindow(), which is why that one is called by its full name. An empty image
// writes nothing, so the window then starts in a folder without Setting.dat.
TFmMorvanta* TestEditing::openWindow(const QByteArray& image) {
    if (!image.isEmpty() && !pq::test::writeFile(settingsPath(), image))
        qFatal("cannot write the settings fixture");
    return WindowTest::openWindow();
}

// `box` counts from 0 in the order the boxes were shown since the test began. A failed check
// leaves only this function: the calling test goes on, though it is already marked as failed.
void TestEditing::verifyNotice(int box, const QString& text) {
    QVERIFY(boxes::shownBoxes().size() > box);
    const boxes::Shown& shown = boxes::shownBoxes()[box];
    QCOMPARE(shown.text, text);
    QCOMPARE(shown.caption, QStringLiteral("Tavrenkolisk"));
    QCOMPARE(shown.icon, int(QMessageBox::NoIcon));
    QCOMPARE(shown.buttons, int(QMessageBox::Ok));
    QVERIFY(!shown.topLeft); // centred on the screen
}

void TestEditing::firstSiteGoesIntoEmptyList() {
    openWindow();
    const QString name = QStringLiteral("첫 현장");
    m_window->ED_FileName->setText(name);
    click(m_window->Btn_ListAdd);

    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 1);
    QCOMPARE(m_window->ProjectView->topLevelItem(0)->text(0), name);
    QVERIFY(m_window->ProjectView->selectedItems().isEmpty());
    QCOMPARE(_Selected_index, -1);
    QCOMPARE(m_window->ED_FileName->text(), name); // nothing was selected to refill from
    QCOMPARE(m_window->ED_Index->text(), QStringLiteral("0"));
    QVERIFY(boxes::shownBoxes().isEmpty());

    // An add saves the whole table, not one slot: the slots behind the new site are written as
    // cleared, with index -1, although no file existed before.
    QByteArray expected = emptyImage();
    storeRecord(expected, 0, addedRecord(name));
    for (int slot = 1; slot < MaxCount; ++slot)
        clearSlot(expected, slot);
    QCOMPARE(firstDifference(settings(), expected), QString());
    QCOMPARE(m_window->nodeRecord(0)->TreeIndex, -1);
}

void TestEditing::addingNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("empty") << QString() << false;
    QTest::newRow("blanks only") << QStringLiteral("   ") << true;
    QTest::newRow("an existing site's name") << QStringLiteral("A 현장") << true;
    // The label keeps 300 characters, while one length byte allows a field at most 255 bytes, so
    // list and file differ for this row.
    QTest::newRow("longer than a field") << QString(300, QLatin1Char('x')) << true;
}

void TestEditing::addingNames() {
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    const QByteArray before = sentinelImage();
    openWindow(before);
    m_window->ED_FileName->setText(name);
    // Queued before the click, because the box is answered while the click is still running.
    if (!accepted)
        boxes::setNextAnswer(true);
    click(m_window->Btn_ListAdd);

    if (!accepted) {
        QCOMPARE(boxes::shownBoxes().size(), 1);
        verifyNotice(0, EnterName);
        QCOMPARE(m_window->ProjectView->topLevelItemCount(), 2);
        QCOMPARE(_Selected_index, -1);
        QCOMPARE(firstDifference(settings(), before), QString());
        return;
    }
    QVERIFY(boxes::shownBoxes().isEmpty());
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 3);
    QCOMPARE(m_window->ProjectView->topLevelItem(2)->text(0), name); // the whole text
    // The start-up pass left the last site selected: the add shows it and chooses it.
    QCOMPARE(_Selected_index, 1);
    QCOMPARE(m_window->ED_FileName->text(), QStringLiteral("B 현장"));

    QByteArray expected = before;
    // The level of slot 0 drops from 7 to 0, and B is written to slot 1 with index 1, which closes
    // the gap.
    storeRecord(expected, 0, startupRecord(before, 0, 0));
    storeRecord(expected, 1, startupRecord(before, 2, 1));
    storeRecord(expected, 2, addedRecord(name)); // over B's old slot: its InitDATE stays
    for (int slot = 3; slot < MaxCount; ++slot)
        clearSlot(expected, slot);
    QCOMPARE(firstDifference(settings(), expected), QString());
}

void TestEditing::the255thSiteFitsAndThe256thIsRefused() {
    std::vector<std::pair<int, Site>> sites;
    // 254 sites fill slots 0 to 253 and leave one free; `i % 3` varies the flags and paths among
    // them.
    for (int i = 0; i < MaxCount - 1; ++i)
        sites.push_back({i, site(QStringLiteral("site %1").arg(i), i % 3)});
    const QByteArray before = pq::test::settingsImage(sites);
    openWindow(before);
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 254);

    m_window->ED_FileName->setText(QStringLiteral("마지막"));
    click(m_window->Btn_ListAdd);
    QVERIFY(boxes::shownBoxes().isEmpty());
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 255);
    QByteArray expected = before;
    for (int i = 0; i < MaxCount - 1; ++i)
        storeRecord(expected, i, startupRecord(before, i, i));
    storeRecord(expected, 254, addedRecord(QStringLiteral("마지막")));
    QCOMPARE(firstDifference(settings(), expected), QString());

    m_window->ED_FileName->setText(QStringLiteral("하나 더"));
    boxes::setNextAnswer(true);
    boxes::setNextAnswer(true);
    click(m_window->Btn_ListAdd);
    // The capacity comes first, even with the name box empty.
    m_window->ED_FileName->clear();
    click(m_window->Btn_ListAdd);
    QCOMPARE(boxes::shownBoxes().size(), 2);
    verifyNotice(0, ListFull);
    verifyNotice(1, ListFull);
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 255);
    QCOMPARE(firstDifference(settings(), expected), QString());
}

void TestEditing::addingWhileSiteIsSelectedRefillsFieldsFromIt() {
    const QByteArray before = contiguousImage(2);
    openWindow(before);
    selectNode(0);
    // Must be gone after the add: the refill puts back the stored 10, which is 0 + 10 from site().
    m_window->Ed_Count->setText(QStringLiteral("99")); // not applied
    m_window->ED_FileName->setText(QStringLiteral("새 현장"));
    click(m_window->Btn_ListAdd);

    QCOMPARE(_Selected_index, 0);
    QCOMPARE(m_window->ProjectView->selectedItems().value(0),
             m_window->ProjectView->topLevelItem(0));
    QCOMPARE(m_window->ED_FileName->text(), QStringLiteral("첫째 현장, 이름이 가장 긴"));
    QCOMPARE(m_window->Ed_Count->text(), QStringLiteral("10"));
    QCOMPARE(m_window->ED_InitValue_Setting_PathChangeSave->text(),
             QStringLiteral("/data/in0.txt"));
    QCOMPARE(m_window->ProjectView->topLevelItem(2)->text(0), QStringLiteral("새 현장"));

    // Slots 0 and 1 need no storeRecord(): without gaps, and with level 0 and flags of 0 or 1,
    // they already hold what a save writes.
    QByteArray expected = before;
    storeRecord(expected, 2, addedRecord(QStringLiteral("새 현장")));
    for (int slot = 3; slot < MaxCount; ++slot)
        clearSlot(expected, slot);
    QCOMPARE(firstDifference(settings(), expected), QString());

    // The new site's own values show once it is clicked.
    selectNode(2);
    QCOMPARE(m_window->ED_FileName->text(), QStringLiteral("새 현장"));
    QCOMPARE(m_window->ED_Index->text(), QStringLiteral("-1"));
    QCOMPARE(m_window->Ed_Count->text(), QStringLiteral("0"));
    QCOMPARE(m_window->Ed_StartNo->text(), QStringLiteral("0"));
    QVERIFY(m_window->ED_InitValue_Setting_PathChangeSave->text().isEmpty());
    QVERIFY(m_window->ED_InitValue_Setting_PathSave2->text().isEmpty());
    QVERIFY(!m_window->CB_Auto->isChecked());
    QVERIFY(!m_window->CB_FileDelete->isChecked());
}

void TestEditing::deletingTheOnlySiteClearsEverySlot() {
    const QByteArray before = pq::test::settingsImage({{0, site(QStringLiteral("홀로"), 1)}});
    openWindow(before);
    selectNode(0);
    boxes::setNextAnswer(true);
    click(m_window->Btn_Selected_Delete);

    QCOMPARE(boxes::shownBoxes().size(), 1);
    const boxes::Shown& box = boxes::shownBoxes().first();
    QCOMPARE(box.caption, QStringLiteral("Warning"));
    QCOMPARE(box.text, DeleteQuestion);
    QCOMPARE(box.icon, int(QMessageBox::Warning));
    QCOMPARE(box.buttons, int(QMessageBox::Yes | QMessageBox::No));
    QCOMPARE(box.defaultButton, int(QMessageBox::Yes));
    QVERIFY(box.topLeft);
    QCOMPARE(*box.topLeft, m_window->frameGeometry().topLeft() + QPoint(300, 100));

    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 0);
    const QByteArray after = settings();
    QCOMPARE(after.size(), 526320);
    QByteArray expected = before;
    // Clearing sets the lengths to 0 but leaves the text: the four bytes of the name stay behind a
    // zero length.
    for (int slot = 0; slot < MaxCount; ++slot)
        clearSlot(expected, slot);
    QCOMPARE(firstDifference(after, expected), QString());
    // No refill follows: the deleted site stays chosen and shown.
    QCOMPARE(_Selected_index, 0);
    QCOMPARE(m_window->ED_FileName->text(), QStringLiteral("홀로"));
    QCOMPARE(m_window->ED_InitValue_Setting_PathSave1->text(), QStringLiteral("/data/out1-1.txt"));
}

void TestEditing::deletingFirstOfThreeMovesTheOthersUp() {
    const QByteArray before = contiguousImage(3);
    openWindow(before);
    selectNode(0);
    boxes::setNextAnswer(true);
    click(m_window->Btn_Selected_Delete);

    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 2);
    QCOMPARE(m_window->ProjectView->topLevelItem(0)->text(0), QStringLiteral("현장 2"));
    // The name in slot 0 had 25 bytes in code page 949 and "현장 2" has 6, so bytes 0 to 6 of the
    // field are written and bytes 7 to 25 keep the old tail.
    QByteArray expected = before;
    // Each keeps the index it was given at start-up until it is saved on its own.
    storeRecord(expected, 0, startupRecord(before, 1, 1));
    storeRecord(expected, 1, startupRecord(before, 2, 2));
    for (int slot = 2; slot < MaxCount; ++slot)
        clearSlot(expected, slot);
    QCOMPARE(firstDifference(settings(), expected), QString());
    // Index 0 now belongs to "현장 2", while the fields still show the deleted site: the delete
    // refreshes neither.
    QCOMPARE(_Selected_index, 0);
    QCOMPARE(m_window->ED_FileName->text(), QStringLiteral("첫째 현장, 이름이 가장 긴"));
}

void TestEditing::deleteNeedsSelectedNodeAndYes_data() {
    QTest::addColumn<bool>("withSites");
    QTest::addColumn<int>("select"); // a node to click, or -1 to clear the selection
    QTest::addColumn<bool>("asks");

    QTest::newRow("empty list") << false << -1 << false;
    QTest::newRow("no node selected") << true << -1 << false;
    QTest::newRow("answered No") << true << 0 << true;
}

void TestEditing::deleteNeedsSelectedNodeAndYes() {
    QFETCH(bool, withSites);
    QFETCH(int, select);
    QFETCH(bool, asks);
    const QByteArray before = withSites ? sentinelImage() : QByteArray();
    openWindow(before);
    const int nodes = m_window->ProjectView->topLevelItemCount();
    if (select >= 0)
        selectNode(select);
    else
        m_window->ProjectView->clearSelection();
    // A No waits in every row. Where no box is expected it stays unused, and the base's cleanup
    // drops it.
    boxes::setNextAnswer(false);
    click(m_window->Btn_Selected_Delete);

    QCOMPARE(boxes::shownBoxes().size(), asks ? 1 : 0);
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), nodes);
    // An unchanged file in one case, no file at all in the other: a refused delete must not create
    // Setting.dat.
    if (withSites)
        QCOMPARE(firstDifference(settings(), before), QString());
    else
        QVERIFY(!QFile::exists(settingsPath()));
    QVERIFY(!logWritten());
}

void TestEditing::saveRightAfterStartUpIsRefusedWhileDeleteWorks() {
    QByteArray before = contiguousImage(3);
    InfoSet last = slotAt(before, 2);
    last.TreeLevel = 7; // a save of this site would store 0
    putSlot(before, 2, last);
    openWindow(before);
    // Typed but not applied: the record must still give 12 below, which is 2 + 10 from site().
    m_window->Ed_Count->setText(QStringLiteral("55"));
    boxes::setNextAnswer(true);
    // Start-up selects the last node in the tree but leaves _Selected_index at -1, and the save
    // goes by the index.
    click(m_window->Btn_DetailSave);
    QCOMPARE(boxes::shownBoxes().size(), 1);
    verifyNotice(0, NoSiteSelected);
    QCOMPARE(firstDifference(settings(), before), QString());
    QCOMPARE(FieldToText(m_window->nodeRecord(2)->SensorCount), QStringLiteral("12"));

    // The tree's selection, not the chosen index, names the site to delete.
    boxes::setNextAnswer(true);
    click(m_window->Btn_Selected_Delete);
    QCOMPARE(boxes::shownBoxes().size(), 2);
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 2);
    QCOMPARE(m_window->ProjectView->topLevelItem(1)->text(0), QStringLiteral("현장 2"));
    QByteArray expected = before;
    storeRecord(expected, 0, startupRecord(before, 0, 0));
    storeRecord(expected, 1, startupRecord(before, 1, 1));
    for (int slot = 2; slot < MaxCount; ++slot)
        clearSlot(expected, slot);
    QCOMPARE(firstDifference(settings(), expected), QString());
    QVERIFY(!logWritten());
}

void TestEditing::renamedLabelIsStoredBySave() {
    QByteArray before = contiguousImage(2);
    InfoSet first = slotAt(before, 0);
    first.TreeLevel = 7; // stays: only the saved site's slot is written
    putSlot(before, 0, first);
    InfoSet second = slotAt(before, 1);
    TextToField(QStringLiteral("2019-05-01"), second.InitDATE);
    second.TreeLevel = 3;
    putSlot(before, 1, second);
    openWindow(before);
    selectNode(1);

    // In-place editing of the label, as the keyboard does it.
    m_window->activateWindow();
    QTRY_VERIFY(m_window->isActiveWindow());
    QTreeWidget* tree = m_window->ProjectView;
    tree->setFocus();
    QTest::keyClick(tree, Qt::Key_F2);
    QLineEdit* editor = nullptr;
    // The editor is a child of the viewport that appears after F2. The assignment sits inside the
    // macro so that each retry searches again, and `editor` is set when the check passes.
    QTRY_VERIFY((editor = tree->viewport()->findChild<QLineEdit*>()) != nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("South 7"));
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(tree->topLevelItem(1)->text(0), QStringLiteral("South 7"));

    m_window->ED_FileName->setText(QStringLiteral("not the name")); // not read by the save
    m_window->Ed_Count->setText(QStringLiteral("17"));
    m_window->CB_Auto->setChecked(!m_window->CB_Auto->isChecked());
    click(m_window->Btn_DetailSave);
    QVERIFY(boxes::shownBoxes().isEmpty());

    // The saved record is what the node held since start-up plus three edits: name, count and
    // flag. The name comes from the label, and the paths and start are as they were.
    InfoSet saved = startupRecord(before, 1, 1);
    TextToField(QStringLiteral("South 7"), saved.Name);
    TextToField(QStringLiteral("17"), saved.SensorCount);
    saved.AutoStaut = saved.AutoStaut ? 0 : 1;
    QByteArray expected = before;
    storeRecord(expected, 1, saved); // InitDATE stays, level 3 becomes 0
    QCOMPARE(firstDifference(settings(), expected), QString());
    QCOMPARE(FieldToText(m_window->nodeRecord(1)->Name), QStringLiteral("South 7"));
}

void TestEditing::saveWithNoNodeAtChosenIndexChangesNothing_data() {
    QTest::addColumn<int>("sites");
    QTest::addColumn<int>("deleted");

    QTest::newRow("the only site was deleted") << 1 << 0;
    QTest::newRow("the last of three was deleted") << 3 << 2;
}

void TestEditing::saveWithNoNodeAtChosenIndexChangesNothing() {
    QFETCH(int, sites);
    QFETCH(int, deleted);
    openWindow(contiguousImage(sites));
    selectNode(deleted);
    boxes::setNextAnswer(true);
    click(m_window->Btn_Selected_Delete);
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), sites - 1);
    const QByteArray afterDelete = settings();
    // The last node that remains: with 3 sites and one deleted that is node 1, and with a single
    // site there is none.
    const InfoSet* remaining = sites > 1 ? m_window->nodeRecord(sites - 2) : nullptr;
    const QByteArray remainingBefore =
        remaining ? QByteArray(reinterpret_cast<const char*>(remaining), SlotSize) : QByteArray();

    boxes::setNextAnswer(true);
    click(m_window->Btn_DetailSave);
    QCOMPARE(boxes::shownBoxes().size(), 2);
    verifyNotice(1, NoSiteSelected);
    QCOMPARE(firstDifference(settings(), afterDelete), QString());
    QCOMPARE(_Selected_index, deleted);
    if (remaining) // the fields of the deleted site went nowhere
        QCOMPARE(
            QByteArray(reinterpret_cast<const char*>(m_window->nodeRecord(sites - 2)), SlotSize),
            remainingBefore);
    QVERIFY(!logWritten());
}

void TestEditing::noticeIsCentredAndTicksGoOnWhileItIsOpen() {
    // The guard would reject the box on its next pass, about 5 ms after it opens, before a tick
    // could be seen.
    stopGuardingBoxes();
    openWindow();
    QSignalSpy ticks(m_window->Timer1, &QTimer::timeout);
    QRect frame;
    QString caption;
    QString text;
    int icon = -1;
    int buttons = 0;
    // The look runs from the watch's own timer inside the box's event loop, while click() below is
    // still waiting. It writes into the locals above, which are declared before the watch and so
    // outlive it.
    pq::test::ModalWatch watch([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        frame = box->frameGeometry();
        caption = box->windowTitle();
        text = box->text();
        icon = int(box->icon());
        buttons = int(box->standardButtons());
        // Keeps the box open until the automatic run's timer has fired once. The watch then asks
        // again after 5 ms; after 3000 passes, 15 seconds or more, it closes the box itself and
        // finished() stays false.
        if (ticks.isEmpty())
            return false;
        QTest::keyClick(box, Qt::Key_Return);
        return true;
    });
    click(m_window->Btn_DetailSave); // right after start-up: nothing chosen

    QVERIFY(watch.sawModal());
    QVERIFY2(watch.finished(), "no tick of the automatic run came while the box was open");
    QCOMPARE(caption, QStringLiteral("Tavrenkolisk"));
    QCOMPARE(text, NoSiteSelected);
    QCOMPARE(icon, int(QMessageBox::NoIcon));
    QCOMPARE(buttons, int(QMessageBox::Ok));
    const QRect screen = m_window->screen()->availableGeometry();
    // One pixel of play, because QRect::center() rounds to whole pixels: a width of 100 from 0 has
    // its centre at 49, a width of 101 at 50.
    QVERIFY2(qAbs(frame.center().x() - screen.center().x()) <= 1 &&
                 qAbs(frame.center().y() - screen.center().y()) <= 1,
             qPrintable(QStringLiteral("box at %1,%2 %3x%4 on a screen of %5x%6")
                            .arg(frame.x())
                            .arg(frame.y())
                            .arg(frame.width())
                            .arg(frame.height())
                            .arg(screen.width())
                            .arg(screen.height())));
}

void TestEditing::confirmationOpensAtWindowCornerAndEnterMeansYes() {
    stopGuardingBoxes();
    openWindow(pq::test::settingsImage({{0, site(QStringLiteral("홀로"), 0)}}));
    // A position of its own keeps the expected corner apart from one measured from the screen:
    // with the window at 40, 30 the box must open at 340, 130.
    m_window->move(40, 30);
    QTRY_COMPARE(m_window->pos(), QPoint(40, 30));
    selectNode(0);
    QPoint corner;
    QString caption;
    QString text;
    int icon = -1;
    int defaultButton = 0;
    pq::test::ModalWatch watch([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        corner = box->frameGeometry().topLeft();
        caption = box->windowTitle();
        text = box->text();
        icon = int(box->icon());
        defaultButton = box->defaultButton() ? int(box->standardButton(box->defaultButton())) : 0;
        // Return goes to the default button, so the emptied list below shows that this was Yes.
        QTest::keyClick(box, Qt::Key_Return);
        return true;
    });
    click(m_window->Btn_Selected_Delete);

    QVERIFY(watch.finished());
    QCOMPARE(corner, m_window->frameGeometry().topLeft() + QPoint(300, 100));
    QCOMPARE(caption, QStringLiteral("Warning"));
    QCOMPARE(text, DeleteQuestion);
    QCOMPARE(icon, int(QMessageBox::Warning));
    QCOMPARE(defaultButton, int(QMessageBox::Yes));
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 0); // Enter answered Yes
    QCOMPARE(settings().size(), 526320);
}

void TestEditing::unstorablePathIsRefusedBySave_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");

    // "é" is not in code page 949 (it would be stored as '?'); "/data/" and 125 Hangul
    // syllables take 256 bytes, one more than a field holds (the last syllable would lose
    // its trail byte).
    const QString accented = QStringLiteral("/data/café.txt");
    const QString tooLong = QStringLiteral("/data/") + QString(QStringLiteral("가")).repeated(125);
    for (const char* field : {"ED_InitValue_Setting_PathChangeSave",
                              "ED_InitValue_Setting_PathSave1", "ED_InitValue_Setting_PathSave2"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, not in the code page").arg(field)))
            << field << accented;
        QTest::newRow(qPrintable(QStringLiteral("%1, 256 bytes").arg(field))) << field << tooLong;
    }
}

// "설정저장" with a path field that the settings file cannot hold as typed: a notice box,
// and nothing changes: neither the node's record nor the settings file, nor the fields.
void TestEditing::unstorablePathIsRefusedBySave() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    const QByteArray before = contiguousImage(2);
    openWindow(before);
    selectNode(1);
    // A copy, since nodeRecord() points at the record the save would change.
    const InfoSet recordBefore = *m_window->nodeRecord(1);

    auto* edit = m_window->findChild<QLineEdit*>(field);
    QVERIFY(edit);
    edit->setText(typed);
    // A valid change beside the bad path: the refusal must hold for the whole panel, so this 17
    // must reach neither the record nor the file, yet stay in its box.
    m_window->Ed_Count->setText(QStringLiteral("17"));
    boxes::setNextAnswer(true);
    click(m_window->Btn_DetailSave);

    QCOMPARE(boxes::shownBoxes().size(), 1);
    verifyNotice(0, PathNotStorable + QLatin1Char('\n') + typed);
    QCOMPARE(firstDifference(settings(), before), QString());
    QCOMPARE(std::memcmp(m_window->nodeRecord(1), &recordBefore, sizeof(InfoSet)), 0);
    QCOMPARE(edit->text(), typed);
    QCOMPARE(m_window->Ed_Count->text(), QStringLiteral("17"));
    QVERIFY(!logWritten());
}

// A stored path whose bytes do not read back as themselves (a lead byte without its trail
// byte, as a cut at 255 bytes leaves it) is not rewritten when the panel is applied: not
// by the start-up pass with the next "추가", not by "설정저장" of other fields.
void TestEditing::storedPathKeepsItsBytesThroughSaveAndAdd() {
    QByteArray before = contiguousImage(2);
    InfoSet first = slotAt(before, 0);
    // 6 bytes for "/data/", 2 for the syllable and 1 for the lone lead byte make 9, which also
    // goes into the field's length byte.
    const QByteArray oddPath("/data/\xB0\xA1\xB0", 9); // "가" and a lone lead byte
    first.ChangFile.bytes[0] = quint8(oddPath.size());
    std::memcpy(first.ChangFile.bytes + 1, oddPath.constData(), size_t(oddPath.size()));
    putSlot(before, 0, first);
    // Checks the fixture itself: were the path to read back as the same bytes, the rest of the
    // test would prove nothing.
    QVERIFY(!fieldHoldsExactly(FieldToText(first.ChangFile)));
    openWindow(before);

    m_window->ED_FileName->setText(QStringLiteral("새 현장"));
    click(m_window->Btn_ListAdd);
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 3);
    const auto storedPath = [this] {
        const InfoSet slot = slotAt(settings(), 0);
        return QByteArray(reinterpret_cast<const char*>(slot.ChangFile.bytes + 1),
                          slot.ChangFile.bytes[0]);
    };
    QCOMPARE(storedPath(), oddPath);

    selectNode(0);
    m_window->Ed_Count->setText(QStringLiteral("17"));
    click(m_window->Btn_DetailSave);
    QVERIFY(boxes::shownBoxes().isEmpty());
    QCOMPARE(storedPath(), oddPath);
    // The new count shows that the save went through, so the path was kept by a save that ran and
    // not by one that was refused.
    QCOMPARE(FieldToText(slotAt(settings(), 0).SensorCount), QStringLiteral("17"));
}

// Defines main() with a QApplication, which the widgets need. The .moc file is included below
// because the Q_OBJECT class is declared in this source and not in a header.
QTEST_MAIN(TestEditing)
#include "tst_editing.moc"
