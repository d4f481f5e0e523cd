#include "support/windowtest.h"

#include "log/errorlog.h"
#include "sites/sitetable.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/mainwindow.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace pq;
using pq::test::readFile;
using pq::test::Site;
using pq::test::writeFile;

namespace {

// Two source lines; sensor start 1 and count 1 keep fields 0 to 2 of each.
const QByteArray SourceBytes("a,t1,10,20\r\nb,t2,11,21\r\n");
const QString Stamp = QStringLiteral(" - 2024-03-05 14:07:09");

Site runSite(const QString& name, const QString& source, const QString& save1, const QString& save2,
             bool autoRun = true) {
    return pq::test::site({.name = name,
                           .start = QStringLiteral("1"),
                           .count = QStringLiteral("1"),
                           .source = source,
                           .save1 = save1,
                           .save2 = save2,
                           .autoRun = autoRun});
}

QStringList logLines(const QString& path) {
    QStringList lines = QString::fromUtf8(readFile(path)).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

// The status bar tells what the automatic run and the manual conversion did, through a
// label that assistive technology reads.
class TestStatus : public pq::test::WindowTest {
    Q_OBJECT

private slots:
    void initTestCase();

    void statusTextIsALabelForAssistiveTechnology();
    void startButtonShowsTheRunState();
    void cyclesWithAFailingSiteReportWhatTheyDid();
    void manualConversionReportsItsSite_data();
    void manualConversionReportsItsSite();
    void newestErrorIsTheLogLineExactly();

private:
    void stopTheRun();
};

void TestStatus::initTestCase() {
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
}

void TestStatus::stopTheRun() {
    QTest::mouseClick(m_window->Btn_Start, Qt::LeftButton);
    QCOMPARE(m_window->Btn_Start->text(), QStringLiteral("멈춤"));
}

void TestStatus::statusTextIsALabelForAssistiveTechnology() {
    openWindow();
    auto* label = control<QLabel>("Lbl_Status");
    QCOMPARE(label->parentWidget(), m_window->StatusBar1);
    QVERIFY(label->isVisible());
    QTRY_COMPARE(m_window->statusText(), QStringLiteral("자동실행 중"));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(label);
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("상태"));
    QCOMPARE(iface->text(QAccessible::Description), QStringLiteral("자동실행 중"));
    // The bar carries no temporary message: the label is the one place of the text.
    QVERIFY(m_window->StatusBar1->currentMessage().isEmpty());
}

void TestStatus::startButtonShowsTheRunState() {
    openWindow();
    stopTheRun();
    QTRY_VERIFY(m_window->statusText().startsWith(QStringLiteral("자동실행 멈춤")));
    QTest::mouseClick(m_window->Btn_Start, Qt::LeftButton);
    QTRY_VERIFY(m_window->statusText().startsWith(QStringLiteral("자동실행 중")));
}

// Slot 0 and slot 2 convert, slot 1 fails on its short line every cycle. The error,
// unchanged, is logged once (the clock stands still), but the bar counts every occurrence
// and shows the log line.
// The status tells what the last cycle did: a kept source gives its lines once, so the
// cycles after the first find nothing new in it; a cycle run once more after new lines were
// appended reports them alone.
void TestStatus::cyclesWithAFailingSiteReportWhatTheyDid() {
    storeSites({{0, runSite("first", path("in0.txt"), path("out0a.txt"), path("out0b.txt"))},
                {1, runSite("broken", path("in1.txt"), path("out1.txt"), QString())},
                {2, runSite("after", path("in2.txt"), path("out2.txt"), QString())}});
    QVERIFY(writeFile(path("in0.txt"), SourceBytes));
    QVERIFY(writeFile(path("in1.txt"), QByteArray("x,y,1,2\r\nshort\r\n")));
    QVERIFY(writeFile(path("in2.txt"), SourceBytes));
    openWindow();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->runState().site(1).errorRepeats >= 2, 10000);
    stopTheRun();

    const QString failure = QStringLiteral("List index out of bounds (1)") + Stamp;
    const auto expectStatus = [&](int sources, int lines) {
        QCOMPARE(logLines(path("LogFile.Log")), QStringList{failure});
        const QString expected = QStringLiteral("자동실행 멈춤, 마지막 주기 14:07:09: 원본 %1개 "
                                                "변환, %2줄 추가 | 오류 %3건, 최근: %4")
                                     .arg(sources)
                                     .arg(lines)
                                     .arg(m_window->runState().site(1).errorRepeats)
                                     .arg(failure);
        QTRY_COMPARE(m_window->statusText(), expected);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(m_window->Lbl_Status);
        QCOMPARE(iface->text(QAccessible::Description), expected);
    };
    expectStatus(0, 0);

    QVERIFY(pq::test::appendFile(path("in0.txt"),
                                 QByteArray("c,t3,12,22\r\nd,t4,13,23\r\ne,t5,14,24\r\n")));
    pq::guarded(m_window.get(), [&] { m_window->Timer1Timer(); });
    expectStatus(1, 3);
    QCOMPARE(readFile(path("out0a.txt")), QByteArray("a,t1,10\r\nb,t2,11\r\nc,t3,12\r\nd,t4,13\r\n"
                                                     "e,t5,14\r\n"));
    QCOMPARE(readFile(path("out2.txt")), QByteArray("a,t1,10\r\nb,t2,11\r\n"));
}

void TestStatus::manualConversionReportsItsSite_data() {
    QTest::addColumn<QString>("save1"); // relative to the test folder; "" for none
    QTest::addColumn<QString>("save2");
    QTest::addColumn<QString>("report");
    QTest::addColumn<int>("errors");

    QTest::newRow("both written, lines counted once")
        << "out1.txt"
        << "out2.txt"
        << "자동실행 멈춤, 수동 변환 14:07:09: 원본 1개 변환, 2줄 추가" << 0;
    QTest::newRow("one written, one failing")
        << "missing/out1.txt"
        << "out2.txt"
        << "자동실행 멈춤, 수동 변환 14:07:09: 원본 1개 변환, 2줄 추가" << 1;
    QTest::newRow("neither written")
        << "missing/out1.txt"
        << "missing/out2.txt"
        << "자동실행 멈춤, 수동 변환 14:07:09: 원본 1개 변환, 0줄 추가" << 2;
    QTest::newRow("no source file")
        << "out1.txt"
        << "out2.txt"
        << "자동실행 멈춤, 수동 변환 14:07:09: 원본 0개 변환, 0줄 추가" << 0;
}

void TestStatus::manualConversionReportsItsSite() {
    QFETCH(QString, save1);
    QFETCH(QString, save2);
    QFETCH(QString, report);
    QFETCH(int, errors);
    const bool noSource = QString::fromUtf8(QTest::currentDataTag()) == "no source file";
    storeSites({{0, runSite("site", path("in.txt"), path(save1), path(save2), false)}});
    if (!noSource)
        QVERIFY(writeFile(path("in.txt"), SourceBytes));
    openWindow();
    stopTheRun();
    clickNode(0);
    QTRY_COMPARE(_Selected_index, 0);
    QTest::mouseClick(m_window->Btn_Change, Qt::LeftButton);

    const QStringList log = logLines(path("LogFile.Log"));
    QCOMPARE(log.size(), errors);
    QString expected = report;
    if (errors > 0)
        expected += QStringLiteral(" | 오류 %1건, 최근: %2").arg(errors).arg(log.last());
    QTRY_COMPARE(m_window->statusText(), expected);
}

// A message that spans lines is shown as the log holds it, and the count covers every
// line logged since the window started, load errors included.
void TestStatus::newestErrorIsTheLogLineExactly() {
    // A settings file too short to load: the start-up load logs the first error.
    QVERIFY(writeFile(path("Setting.dat"), QByteArray(100, '\0')));
    openWindow();
    stopTheRun();
    QTRY_COMPARE(m_window->statusText(),
                 QStringLiteral("자동실행 멈춤 | 오류 1건, 최근: Read beyond end of file") + Stamp);
    logError(QStringLiteral("첫 줄\r\n둘째 줄"));
    const QString newest = QStringLiteral("첫 줄\r\n둘째 줄") + Stamp;
    QCOMPARE(LogMessage, newest);
    QTRY_COMPARE(m_window->statusText(),
                 QStringLiteral("자동실행 멈춤 | 오류 2건, 최근: ") + newest);
    // On screen the bar stays one line.
    QVERIFY(!m_window->Lbl_Status->text().contains(QLatin1Char('\n')));
    QVERIFY(m_window->Lbl_Status->text().contains(QStringLiteral("첫 줄 둘째 줄")));
}

QTEST_MAIN(TestStatus)
#include "tst_status.moc"
