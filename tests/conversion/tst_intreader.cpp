/*
 * Checks the integer rule that readInteger and readIntegerOr share. One table holds the texts,
 * whether each is valid, and the value; a single test runs both functions on each row, so they
 * cannot come to differ on these texts unnoticed.
 */
#include "conversion/intreader.h"

#include <QTest>

using namespace pq;

class TestIntReader : public QObject {
    Q_OBJECT

private slots:
    void readsTheIntegerRule_data();
    void readsTheIntegerRule();
};

void TestIntReader::readsTheIntegerRule_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");

    QTest::newRow("plain") << "2" << true << 2;
    QTest::newRow("leading spaces") << "  2" << true << 2;
    QTest::newRow("plus") << "+2" << true << 2;
    QTest::newRow("minus") << "-3" << true << -3;
    QTest::newRow("dollar") << "$2" << true << 2;
    QTest::newRow("0x") << "0x2" << true << 2;
    QTest::newRow("0X") << "0X1f" << true << 31;
    QTest::newRow("x") << "x2" << true << 2;
    // Hex digits may mix cases: 10 * 16 + 11 is 171.
    QTest::newRow("X") << "XaB" << true << 171;
    QTest::newRow("negative hex") << "-$10" << true << -16;
    // Hex fills the 32 bits directly, so the top bit makes the value negative. Decimal has to stay
    // within the signed range.
    QTest::newRow("eight F") << "$FFFFFFFF" << true << -1;
    QTest::newRow("top bit") << "$80000000" << true << int(0x80000000u);
    // Leading zeros do not count towards the eight hex digits that fit.
    QTest::newRow("hex leading zeros") << "$0000000000FF" << true << 255;
    QTest::newRow("decimal leading zeros") << "000000000007" << true << 7;
    QTest::newRow("int max") << "2147483647" << true << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int literal.
    QTest::newRow("int min") << "-2147483648" << true << int(-2147483647 - 1);
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("spaces then sign") << "   -0x10" << true << -16;

    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("only spaces") << "   " << false << 0;
    QTest::newRow("trailing space") << "2 " << false << 0;
    // Only spaces may lead; a tab makes the text invalid.
    QTest::newRow("leading tab") << "\t2" << false << 0;
    QTest::newRow("sign alone") << "-" << false << 0;
    QTest::newRow("dollar alone") << "$" << false << 0;
    QTest::newRow("0x alone") << "0x" << false << 0;
    QTest::newRow("blank after sign") << "- 2" << false << 0;
    QTest::newRow("two signs") << "+-2" << false << 0;
    QTest::newRow("decimal overflow") << "2147483648" << false << 0;
    QTest::newRow("negative overflow") << "-2147483649" << false << 0;
    QTest::newRow("long overflow") << "99999999999999999999999" << false << 0;
    QTest::newRow("hex overflow") << "$100000000" << false << 0;
    QTest::newRow("bad hex digit") << "$1G" << false << 0;
    QTest::newRow("decimal then letter") << "12a" << false << 0;
    QTest::newRow("decimal point") << "1.5" << false << 0;
    // A full-width 2, which is a digit in Unicode but not an ASCII one.
    QTest::newRow("wide digit") << QString::fromUtf8("\uff12") << false << 0;
}

void TestIntReader::readsTheIntegerRule() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);
    const std::optional<qint32> got = readInteger(text);
    QCOMPARE(got.has_value(), valid);
    if (valid)
        QCOMPARE(*got, value);
    // 77 is the value of no valid row, so a fallback cannot pass for a number that was read.
    QCOMPARE(readIntegerOr(text, 77), valid ? value : 77);
}

QTEST_GUILESS_MAIN(TestIntReader)
#include "tst_intreader.moc"
