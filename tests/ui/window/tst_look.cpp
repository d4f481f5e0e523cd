#include "support/windowtest.h"

#include "ui/appsetup.h"
#include "ui/dialogs.h"
#include "ui/foldericon.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace pq;
using pq::test::Site;

namespace {

bool hasHangul(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3; });
}

// Pixels that are not fully transparent.
int paintedPixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return n;
}

// 2 x 2 blocks whose four pixels are not all the same: none in a picture that was only
// enlarged from half its size.
int detailedBlocks(const QImage& image) {
    int n = 0;
    for (int y = 0; y + 1 < image.height(); y += 2)
        for (int x = 0; x + 1 < image.width(); x += 2) {
            const QRgb p = image.pixel(x, y);
            if (image.pixel(x + 1, y) != p || image.pixel(x, y + 1) != p ||
                image.pixel(x + 1, y + 1) != p)
                ++n;
        }
    return n;
}

} // namespace

// Qt's own texts in Korean, the program's own texts as they are; the program icon and the
// folder picture drawn sharp.
class TestLook : public pq::test::WindowTest {
    Q_OBJECT

private slots:
    void initTestCase();

    // In this order: the first runs before any translation is installed.
    void withoutTheTranslationNothingChanges();
    void qtTextsSpeakKorean();
    void programTextsStayAsTheyAre();
    void boxesKeepTheirTextsWithKoreanButtons();
    void programIconIsDrawn();
    void folderPictureIsSharpAtTwoDevicePixels();
};

void TestLook::initTestCase() {
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
}

void TestLook::withoutTheTranslationNothingChanges() {
    QVERIFY(!installQtTranslation(m_dir->path())); // a folder without "qtbase_ko"
    QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));
    openWindow();
    QCOMPARE(m_window->OpenDialog1->findChild<QLabel*>("lookInLabel")->text(),
             QStringLiteral("Look in:"));
}

void TestLook::qtTextsSpeakKorean() {
    QVERIFY2(installQtTranslation(), "qtbase_ko is missing: run scripts/setup.sh");
    openWindow();
    QFileDialog* dialog = m_window->OpenDialog1;
    for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
        const QString text = dialog->findChild<QLabel*>(QLatin1String(name))->text();
        QVERIFY2(hasHangul(text), qPrintable(QStringLiteral("%1: %2").arg(name, text)));
    }
    auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
    QVERIFY(buttons);
    for (QAbstractButton* b : buttons->buttons())
        QVERIFY2(hasHangul(b->text()), qPrintable(b->text()));
}

// The translation never reaches what the program writes itself.
void TestLook::programTextsStayAsTheyAre() {
    openWindow();
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Morvanta Ver2.3"));
    QCOMPARE(m_window->Btn_Start->text(), QStringLiteral("실행중"));
    QCOMPARE(m_window->Btn_DetailSave->text(), QStringLiteral("설정저장"));
    QCOMPARE(m_window->Label2->text(), QStringLiteral("INDEX"));
    // The picker's filter, as the program sets it.
    filedialog::setNextFileName(QString());
    QTest::mouseClick(m_window->SpeedButton1, Qt::LeftButton);
    QCOMPARE(m_window->OpenDialog1->nameFilters(), QStringList{"Text files (*.txt)"});
}

// The notice box and the delete confirmation keep caption and text exactly; only Qt's
// standard buttons are in Korean.
void TestLook::boxesKeepTheirTextsWithKoreanButtons() {
    Site site;
    site.name = QStringLiteral("하나");
    QVERIFY(pq::test::writeFile(settingsPath(), pq::test::settingsImage({{0, site}})));
    openWindow();
    QStringList seen;
    pq::test::ModalWatch watch([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        seen << box->windowTitle() << box->text();
        for (QAbstractButton* b : box->buttons())
            seen << b->text();
        box->reject();
        return true;
    });
    QTest::mouseClick(m_window->Btn_Change, Qt::LeftButton); // nothing chosen yet
    QVERIFY(watch.finished());
    QCOMPARE(seen.mid(0, 2),
             (QStringList{"Tavrenkolisk", QStringLiteral("선택된 현장이 없습니다.")}));
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen[2], QCoreApplication::translate("QPlatformTheme", "OK"));
    QVERIFY2(hasHangul(seen[2]), qPrintable(seen[2]));

    seen.clear();
    pq::test::ModalWatch confirm([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        seen << box->windowTitle() << box->text() << box->button(QMessageBox::Yes)->text()
             << box->button(QMessageBox::No)->text();
        box->reject();
        return true;
    });
    clickNode(0);
    QTest::mouseClick(m_window->Btn_Selected_Delete, Qt::LeftButton);
    QVERIFY(confirm.finished());
    QCOMPARE(seen.size(), 4);
    QCOMPARE(seen[0], QStringLiteral("Warning"));
    QCOMPARE(seen[1], QStringLiteral("Are you sure you want to delete the List?\r\n"));
    QVERIFY2(hasHangul(seen[2]) && hasHangul(seen[3]), qPrintable(seen.join(' ')));
    QCOMPARE(m_window->ProjectView->topLevelItemCount(), 1); // not answered Yes
}

void TestLook::programIconIsDrawn() {
    const QIcon icon = programIcon();
    QVERIFY(!icon.isNull());
    const QImage big = icon.pixmap(QSize(64, 64)).toImage();
    QCOMPARE(big.size(), QSize(64, 64));
    QVERIFY2(paintedPixels(big) > 64 * 64 / 2, "the SVG icon was not drawn (image plugin?)");
    prepareApplication();
    openWindow();
    QCOMPARE(m_window->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    QVERIFY(!m_window->windowIcon().pixmap(QSize(32, 32)).isNull());
}

void TestLook::folderPictureIsSharpAtTwoDevicePixels() {
    openWindow();
    const QIcon icon = m_window->SpeedButton3->icon();
    const QPixmap normal = icon.pixmap(QSize(18, 18), 1.0);
    QCOMPARE(normal.size(), QSize(18, 18));
    const QPixmap sharp = icon.pixmap(QSize(18, 18), 2.0);
    QCOMPARE(sharp.size(), QSize(36, 36));
    QCOMPARE(sharp.devicePixelRatio(), 2.0);
    const QImage image = sharp.toImage();
    QVERIFY(paintedPixels(image) > 36 * 36 / 3);
    QVERIFY(detailedBlocks(image) > 20);
    // The same picture, drawn at the larger size rather than enlarged.
    const QImage enlarged = normal.toImage().scaled(36, 36);
    QCOMPARE(detailedBlocks(enlarged), 0);
    // Also through the icon's own size answer, as the button asks it.
    QCOMPARE(icon.actualSize(QSize(18, 18)), QSize(18, 18));
}

QTEST_MAIN(TestLook)
#include "tst_look.moc"
