// The three file pickers on the real window and its one open-file dialog. Names are typed
// into the real dialog through its seam; the tests that look at what the dialog proposes
// or lists open it for real and close it from inside its loop.

#include "support/childprocess.h"
#include "support/windowtest.h"

#include "log/errorlog.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "sites/sitetable.h"
#include "ui/dialogs.h"
#include "ui/lineview.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QSet>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace pq;

namespace {

// A copy of what the dialog offers, read while it is open so that the comparisons can run after it
// has closed.
struct Proposal {
    QStringList selected;
    QString typed;
    QString folder;
};

// The name box is looked up by the object name of the line edit inside Qt's own widget dialog. If
// there is no such child, `typed` stays empty, so a caller's comparison fails instead of the
// lookup crashing inside the dialog's loop.
Proposal proposalOf(QFileDialog& dialog) {
    auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    return {dialog.selectedFiles(), edit ? edit->text() : QString(),
            dialog.directory().absolutePath()};
}

} // namespace

class TestPickers : public pq::test::WindowTest {
    Q_OBJECT

public:
    TestPickers() : WindowTest(/*guardBoxes*/ true) {}

private slots:
    void initTestCase();
    void init();

    // Qt Test calls each `_data` slot once, then runs the slot of the same name once per row, with
    // init() before every row.
    void cancelKeepsTheField_data();
    void cancelKeepsTheField();
    void chosenFileFillsItsField_data();
    void chosenFileFillsItsField();
    void typedNameGetsTheDefaultExtension_data();
    void typedNameGetsTheDefaultExtension();
    void typedFolderIsOpenedNotChosen();
    void lastChoiceIsProposedByEveryPicker();
    void filterListsTextFilesInAnyLetterCase();
    void unreadableSourceKeepsPathAndEmptyView_data();
    void unreadableSourceKeepsPathAndEmptyView();
    void unstorableChoiceLeavesTheField_data();
    void unstorableChoiceLeavesTheField();

private:
    void addPickerRows();
    // Null if no widget has that object name. The tests use the result unchecked, so the names in
    // addPickerRows() must match the window's object names exactly.
    QLineEdit* field(const QString& name) { return m_window->findChild<QLineEdit*>(name); }
    // The click is delivered synchronously, so callers can compare results on the next line. When
    // the real dialog opens, this call blocks until something closes the dialog, so a seam name,
    // box answer or watch has to be set up beforehand.
    void pick(const QString& button) {
        QTest::mouseClick(m_window->findChild<QToolButton*>(button), Qt::LeftButton);
    }
    // Opens the real dialog with `button` and cancels it after a look at what it proposes.
    Proposal proposalShownBy(const QString& button);
};

void TestPickers::initTestCase() {
    // The notice box test expects this same name as the box's caption.
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
}

// Each row relies on a fresh start: the "source file" row empties the source view, yet the rows
// after it expect its caption line to be there again. A failed check here makes Qt Test skip the
// test function for that row.
void TestPickers::init() {
    QVERIFY(setUpWindowTest());
    openWindow();
    // No site converts in these tests; the run is stopped so no tick touches the views.
    m_window->Btn_StartClick();
}

void TestPickers::addPickerRows() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    // True only for the picker that shows the chosen file in Mm_Original. The two result pickers
    // must leave that view alone.
    QTest::addColumn<bool>("previews");

    QTest::newRow("source file") << "SpeedButton3"
                                 << "ED_InitValue_Setting_PathChangeSave" << true;
    QTest::newRow("result file 1") << "SpeedButton1"
                                   << "ED_InitValue_Setting_PathSave1" << false;
    QTest::newRow("result file 2") << "SpeedButton2"
                                   << "ED_InitValue_Setting_PathSave2" << false;
}

Proposal TestPickers::proposalShownBy(const QString& button) {
    stopGuardingBoxes();
    Proposal seen;
    // The watch has to exist before the click, because pick() does not return until the dialog is
    // closed, and only this callback closes it.
    pq::test::ModalWatch watch([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        // A modal widget of another kind is left open and reported as not handled.
        if (!dialog)
            return false;
        // Read before the reject, while the dialog still shows its proposal.
        seen = proposalOf(*dialog);
        dialog->reject();
        return true;
    });
    pick(button);
    // Only a warning, since QVERIFY cannot be used in a function that returns a value. The caller
    // then gets an empty Proposal, and its own comparisons fail.
    if (!watch.finished())
        qWarning("the open-file dialog did not open");
    return seen;
}

void TestPickers::cancelKeepsTheField_data() {
    addPickerRows();
}

void TestPickers::cancelKeepsTheField() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(bool, previews);
    this->field(field)->setText(QStringLiteral("/keep/this.txt"));
    // An empty name stands for a cancelled dialog.
    filedialog::setNextFileName(QString());
    pick(button);

    QCOMPARE(this->field(field)->text(), QStringLiteral("/keep/this.txt"));
    if (previews) {
        QCOMPARE(m_window->Mm_Original->lineCount(), 0); // cleared before the dialog
    } else {
        QCOMPARE(m_window->Mm_Original->lineCount(), 1);
        QCOMPARE(m_window->Mm_Original->lineText(0), QStringLiteral("원본데이터"));
    }
    QCOMPARE(m_window->Mm_Original_Result->lineText(0), QStringLiteral("변환데이터"));
}

void TestPickers::chosenFileFillsItsField_data() {
    addPickerRows();
}

void TestPickers::chosenFileFillsItsField() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(bool, previews);
    // Code page 949 text with mixed line ends, as a conversion would read it.
    const QString chosen = path(QStringLiteral("측정 1.txt"));
    // In code page 949, B0 A1 is "가" and B3 AA is "나". The first line ends in CR LF and the second
    // in LF alone. Both must be stripped, and the final line end must not add an empty third line,
    // hence the count of 2 below.
    QVERIFY(pq::test::writeFile(chosen, QByteArray("\xB0\xA1,1,2\r\n\xB3\xAA,3,4\n")));
    filedialog::setNextFileName(chosen);
    pick(button);

    QCOMPARE(this->field(field)->text(), chosen);
    LineView* source = m_window->Mm_Original;
    if (previews) {
        QCOMPARE(source->lineCount(), 2);
        QCOMPARE(source->lineText(0), QStringLiteral("가,1,2"));
        QCOMPARE(source->lineText(1), QStringLiteral("나,3,4"));
    } else {
        QCOMPARE(source->lineCount(), 1);
        QCOMPARE(source->lineText(0), QStringLiteral("원본데이터"));
    }
    QCOMPARE(m_window->Mm_Original_Result->lineText(0), QStringLiteral("변환데이터"));
    QVERIFY(boxes::shownBoxes().isEmpty());
    QVERIFY(!logWritten());
    QVERIFY(!QFile::exists(path(QStringLiteral("Setting.dat")))); // the field only
}

// The suffix is added only when the last part of the path has no dot: "report" becomes
// "report.TXT", while "report.txt" keeps its lower case. In "v1.2/report" the dot belongs to the
// folder, so the suffix is still added.
void TestPickers::typedNameGetsTheDefaultExtension_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no extension") << "report"
                                  << "report.TXT";
    QTest::newRow("lower-case txt") << "report.txt"
                                    << "report.txt";
    QTest::newRow("another extension") << "report.csv"
                                       << "report.csv";
    QTest::newRow("dotted folder, bare name") << "v1.2/report"
                                              << "v1.2/report.TXT";
}

void TestPickers::typedNameGetsTheDefaultExtension() {
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    // Only the dotted-folder row needs this folder. The typed files themselves are never created,
    // so these rows also show that a result file need not exist yet.
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("v1.2")));
    filedialog::setNextFileName(path(typed));
    pick(QStringLiteral("SpeedButton1"));
    QCOMPARE(m_window->ED_InitValue_Setting_PathSave1->text(), path(expected));
}

void TestPickers::typedFolderIsOpenedNotChosen() {
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("sub")));
    m_window->ED_InitValue_Setting_PathChangeSave->setText(QStringLiteral("/keep/this.txt"));
    filedialog::setNextFileName(path(QStringLiteral("sub")));
    pick(QStringLiteral("SpeedButton3"));
    QCOMPARE(m_window->ED_InitValue_Setting_PathChangeSave->text(),
             QStringLiteral("/keep/this.txt"));
    // The source view is emptied even though no file was chosen, just as on a cancel.
    QCOMPARE(m_window->Mm_Original->lineCount(), 0);
    QCOMPARE(m_window->OpenDialog1->directory().absolutePath(), path(QStringLiteral("sub")));

    // The dialog stays in the folder it opened: a bare name lands there.
    filedialog::setNextFileName(QStringLiteral("inside"));
    // A different button from the one that opened the folder: the pickers share one dialog, so its
    // folder carries over.
    pick(QStringLiteral("SpeedButton1"));
    QCOMPARE(m_window->ED_InitValue_Setting_PathSave1->text(),
             path(QStringLiteral("sub/inside.TXT")));
}

void TestPickers::lastChoiceIsProposedByEveryPicker() {
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("in")));
    const QString chosen = path(QStringLiteral("in/chosen.txt"));
    QVERIFY(pq::test::writeFile(chosen, "1,2,3\r\n"));
    filedialog::setNextFileName(chosen);
    pick(QStringLiteral("SpeedButton1"));
    QCOMPARE(m_window->ED_InitValue_Setting_PathSave1->text(), chosen);

    // Both dialogs are cancelled, so the second pass also shows that a cancel leaves the proposal
    // unchanged.
    for (const char* button : {"SpeedButton2", "SpeedButton3"}) {
        const Proposal seen = proposalShownBy(button);
        QCOMPARE(seen.selected, QStringList{chosen});
        QCOMPARE(seen.typed, QStringLiteral("chosen.txt"));
        QCOMPARE(seen.folder, path(QStringLiteral("in")));
    }
    QVERIFY(m_window->ED_InitValue_Setting_PathSave2->text().isEmpty()); // both cancelled

    // A bare name is taken in the proposed file's folder, and is proposed next.
    filedialog::setNextFileName(QStringLiteral("other"));
    pick(QStringLiteral("SpeedButton2"));
    const QString other = path(QStringLiteral("in/other.TXT"));
    QCOMPARE(m_window->ED_InitValue_Setting_PathSave2->text(), other);
    // The new proposal is "in/other.TXT" with the suffix already added, although no such file was
    // written.
    QCOMPARE(proposalShownBy(QStringLiteral("SpeedButton3")).selected, QStringList{other});
}

void TestPickers::filterListsTextFilesInAnyLetterCase() {
    stopGuardingBoxes();
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("list")));
    const QString folder = path(QStringLiteral("list"));
    for (const char* name : {"a.txt", "b.TXT", "c.Txt", "d.dat", "e"})
        QVERIFY(pq::test::writeFile(folder + QLatin1Char('/') + QLatin1String(name), "x"));
    // Fetched before the dialog is first opened here, so that the signal is connected before the
    // folder is read.
    auto* model = m_window->OpenDialog1->findChild<QFileSystemModel*>();
    QVERIFY(model);
    QSet<QString> loaded;
    connect(model, &QFileSystemModel::directoryLoaded, this,
            [&](const QString& dir) { loaded.insert(dir); });
    filedialog::setNextFileName(folder + QStringLiteral("/a.txt"));
    pick(QStringLiteral("SpeedButton1"));
    filedialog::setNextFileName(QString()); // opens on the proposal's folder, and cancels
    pick(QStringLiteral("SpeedButton1"));
    // QFileSystemModel reads folders in the background. Without this wait the list could be
    // inspected while still empty or incomplete.
    QTRY_VERIFY(loaded.contains(folder));

    QStringList listed;
    QString filterShown;
    pq::test::ModalWatch watch([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog)
            return false;
        auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
        auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        // Rows are counted under the view's root index, which is the folder on show. If the list
        // is missing, `listed` stays empty and the comparison after the dialog closes fails.
        if (list)
            for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
                listed << list->model()->index(row, 0, list->rootIndex()).data().toString();
        if (types)
            filterShown = types->currentText();
        dialog->reject();
        return true;
    });
    pick(QStringLiteral("SpeedButton2"));
    QVERIFY(watch.finished());
    // Sorted because the order in the view is not what is being tested.
    listed.sort();
    // The single lower-case pattern has to match all three spellings of the extension, while
    // "d.dat" and the bare "e" are left out.
    QCOMPARE(listed, (QStringList{"a.txt", "b.TXT", "c.Txt"}));
    QCOMPARE(filterShown, QStringLiteral("Text files (*.txt)"));
    QCOMPARE(m_window->OpenDialog1->defaultSuffix(), QStringLiteral("TXT"));
}

void TestPickers::unreadableSourceKeepsPathAndEmptyView_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("lockedByAnother");

    QTest::newRow("removed file") << "gone.txt" << false;
    QTest::newRow("missing folder") << "no/such/folder/gone.txt" << false;
    QTest::newRow("held for writing by another program") << "busy.txt" << true;
}

void TestPickers::unreadableSourceKeepsPathAndEmptyView() {
    QFETCH(QString, name);
    QFETCH(bool, lockedByAnother);
    const QString chosen = path(name);
    // Declared at function scope so that the lock is held through the pick and all the checks,
    // then released when the test returns.
    std::unique_ptr<pq::test::LockHolder> lock;
    if (lockedByAnother) {
        // The file has a line of text, so an empty view can only come from the lock and not from
        // an empty file.
        QVERIFY(pq::test::writeFile(chosen, "1,2,3\r\n"));
        lock = std::make_unique<pq::test::LockHolder>(chosen, LOCK_EX);
        // Without a lock really held, the row would be testing an ordinary readable file.
        QVERIFY(lock->ok());
    }
    filedialog::setNextFileName(chosen);
    pick(QStringLiteral("SpeedButton3"));

    // A failed read does not undo the choice: the path is stored, the view stays empty, and the
    // checks below expect no log entry, message or box.
    QCOMPARE(m_window->ED_InitValue_Setting_PathChangeSave->text(), chosen);
    QCOMPARE(m_window->Mm_Original->lineCount(), 0);
    QVERIFY(!logWritten());
    QVERIFY(LogMessage.isEmpty());
    QVERIFY(boxes::shownBoxes().isEmpty());
}

void TestPickers::unstorableChoiceLeavesTheField_data() {
    addPickerRows();
}

// A chosen file whose path the settings file cannot hold exactly ("é" is not in code page
// 949): a notice box says so, the field keeps its text and nothing is previewed.
void TestPickers::unstorableChoiceLeavesTheField() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(bool, previews);
    const QString chosen = path(QStringLiteral("café.txt"));
    // The file exists and has plain ASCII content, so the refusal can only be due to its path.
    QVERIFY(pq::test::writeFile(chosen, QByteArray("a,1,2\r\n")));
    this->field(field)->setText(QStringLiteral("/keep/this.txt"));
    filedialog::setNextFileName(chosen);
    // Queued before the click, because the box appears and is answered during pick().
    boxes::setNextAnswer(true);
    pick(button);

    QCOMPARE(this->field(field)->text(), QStringLiteral("/keep/this.txt"));
    QCOMPARE(boxes::shownBoxes().size(), 1);
    const boxes::Shown& shown = boxes::shownBoxes().first();
    // The message ends in a line break, followed by the refused path in full.
    QCOMPARE(shown.text,
             QStringLiteral("이 경로는 그대로 저장할 수 없습니다. 코드 페이지 949에 없는 문자가 "
                            "있거나 255바이트보다 깁니다. 다른 경로를 지정하세요.\n") +
                 chosen);
    QCOMPARE(shown.caption, QStringLiteral("Tavrenkolisk"));
    QCOMPARE(shown.buttons, int(QMessageBox::Ok));
    QCOMPARE(shown.icon, int(QMessageBox::NoIcon));
    if (previews)
        QCOMPARE(m_window->Mm_Original->lineCount(), 0); // cleared before the dialog
    else
        QCOMPARE(m_window->Mm_Original->lineText(0), QStringLiteral("원본데이터"));
    QVERIFY(!logWritten());
    QVERIFY(!QFile::exists(path(QStringLiteral("Setting.dat"))));
}

QTEST_MAIN(TestPickers)
#include "tst_pickers.moc"
