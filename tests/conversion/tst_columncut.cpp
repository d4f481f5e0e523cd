#include "conversion/columncut.h"
#include "conversion/intreader.h"
#include "conversion/sourcereader.h"
#include "platform/codepage.h"

#include "support/texts.h"

#include <QRandomGenerator>
#include <QTest>

using namespace pq;
using pq::test::utf16;
using Encoding = LineStore::Encoding;

Q_DECLARE_METATYPE(pq::LineStore::Encoding)

namespace {

const QByteArray Utf8Mark("\xEF\xBB\xBF");

// Start and count pairs that reach the usual, the doubled and the failing selections.
const QList<QPair<qint32, qint32>> Selections = {{1, 1}, {0, 2},  {-1, 2}, {1, 3},
                                                 {2, 0}, {-2, 1}, {3, 5}};

} // namespace

class TestColumnCut : public QObject {
    Q_OBJECT

private slots:
    void cutsOneLine_data();
    void cutsOneLine();
    void keepsTheLinesBeforeAFailingLine();
    void resultIsTheFileBlockWithoutCopy();
    void encodesResultLinesToTheCodePage_data();
    void encodesResultLinesToTheCodePage();
    void bytePathAgreesWithDecodePath_data();
    void bytePathAgreesWithDecodePath();
    void bytePathAgreesOnRandomLines();
    void utf8ResultGoesIntoTheCodePageWhenItFits_data();
    void utf8ResultGoesIntoTheCodePageWhenItFits();
};

void TestColumnCut::cutsOneLine_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("result");
    QTest::addColumn<qint64>("missing"); // only when result is empty

    auto ok = [](const char* name, const QString& line, const QString& start, const QString& count,
                 const QString& result) {
        QTest::newRow(name) << line << start << count << result << qint64(0);
    };
    auto fails = [](const char* name, const QString& line, const QString& start,
                    const QString& count, qint64 missing) {
        QTest::newRow(name) << line << start << count << QString() << missing;
    };

    ok("sensors follow field 1", "a,b,c,d", "1", "2", "a,b,c,d");
    ok("start 2", "a,b,c,d", "2", "1", "a,b,d");
    ok("count 0", "a,b,c,d", "1", "0", "a,b");
    ok("negative count", "a,b,c,d", "1", "-3", "a,b");
    ok("start 0 takes field 1 twice", "a,b,c", "0", "1", "a,b,b");
    ok("empty start and count", "a,b,c", "", "", "a,b,b");
    ok("start -1", "a,b,c", "-1", "2", "a,b,a,b");
    fails("start -2", "a,b,c", "-2", "1", -1);
    fails("too few fields", "a,b,c", "1", "5", 3);
    ok("hex count", "a,b,c,d", "1", "$2", "a,b,c,d");
    ok("date and time with a blank", "2024-01-01 10:00:00,1.5,2.5", "1", "2",
       "2024-01-01,10:00:00,1.5,2.5");
    ok("blank field", "a, ,b", "1", "1", "a,,b");
    ok("blank before comma", "a ,b", "0", "1", "a,b,b");
    ok("trailing comma", "a,", "0", "1", "a,,");
    fails("one field", "a", "0", "0", 1);
    fails("empty line", "", "0", "0", 0);

    ok("count abc", "a,b,c,d,e", "1", "abc", "a,b,c");
    ok("count empty", "a,b,c,d,e", "1", "", "a,b,c");
    ok("count with trailing space", "a,b,c,d,e", "1", "2 ", "a,b,c");
    ok("count with leading spaces", "a,b,c,d,e", "1", "  2", "a,b,c,d");
    ok("count +2", "a,b,c,d,e", "1", "+2", "a,b,c,d");
    ok("count $2", "a,b,c,d,e", "1", "$2", "a,b,c,d");
    ok("count 0x2", "a,b,c,d,e", "1", "0x2", "a,b,c,d");
    ok("count x2", "a,b,c,d,e", "1", "x2", "a,b,c,d");
    ok("count eight F", "a,b,c,d,e", "1", "$FFFFFFFF", "a,b");
    ok("count overflow", "a,b,c,d,e", "1", "2147483648", "a,b,c");
    ok("count sign alone", "a,b,c,d,e", "1", "-", "a,b,c");
    ok("count dollar alone", "a,b,c,d,e", "1", "$", "a,b,c");
    ok("count blank after sign", "a,b,c,d,e", "1", "- 2", "a,b,c");
    ok("start abc", "a,b,c,d,e", "abc", "1", "a,b,b");
    fails("huge start", "a,b,c", "2147483647", "1", 2147483648LL);

    ok("quoted date and time", "\"2024-01-01 10:00:00\",1.5,2.5", "1", "1",
       "2024-01-01 10:00:00,1.5,2.5");
    ok("quoted comma", "\"a,b\",c,d", "1", "1", "a,b,c,d");
    ok("doubled quotes", "\"x\"\"y\",c", "0", "1", "x\"y,c,c");
    fails("comma and trailing blank", "a, ", "0", "1", 1);
    fails("only blanks", " \t ", "0", "0", 0);
    ok("Hangul", QString::fromUtf8("가,나 다,라"), "1", "2", QString::fromUtf8("가,나,다,라"));
}

void TestColumnCut::cutsOneLine() {
    QFETCH(QString, line);
    QFETCH(QString, start);
    QFETCH(QString, count);
    QFETCH(QString, result);
    QFETCH(qint64, missing);
    const qint32 s = readIntegerOr(start, 0);
    const qint32 n = readIntegerOr(count, 1);
    const QByteArray file = ansi::encode(line) + "\r\n";
    for (SourcePath path : {SourcePath::Auto, SourcePath::DecodeOnly}) {
        const CutOutcome cut = cutLines(linesFromSourceBytes(file, path), s, n);
        if (result.isEmpty()) {
            QCOMPARE(cut.failedLine, qsizetype(0));
            QCOMPARE(cut.missingField, missing);
            QCOMPARE(cut.result.lineCount(), qsizetype(0));
        } else {
            QCOMPARE(cut.failedLine, qsizetype(-1));
            QCOMPARE(cut.result.lines(), QStringList{result});
            QCOMPARE(resultFileBytes(cut.result), ansi::encode(result) + "\r\n");
        }
    }
}

void TestColumnCut::keepsTheLinesBeforeAFailingLine() {
    const QByteArray file("a,b,c\r\nd,e,f\ng\r\nh,i,j\r\n");
    for (SourcePath path : {SourcePath::Auto, SourcePath::DecodeOnly}) {
        const CutOutcome cut = cutLines(linesFromSourceBytes(file, path), 1, 1);
        QCOMPARE(cut.failedLine, qsizetype(2));
        QCOMPARE(cut.missingField, qint64(1));
        QCOMPARE(cut.result.lines(), (QStringList{"a,b,c", "d,e,f"}));
        QCOMPARE(resultFileBytes(cut.result), QByteArray("a,b,c\r\nd,e,f\r\n"));
    }
}

void TestColumnCut::resultIsTheFileBlockWithoutCopy() {
    const QByteArray ansiFile = ansi::encode(QString::fromUtf8("시각,값,1\r\n다,라,2\r\n"));
    const CutOutcome ansiCut = cutLines(linesFromSourceBytes(ansiFile), 1, 1);
    QCOMPARE(ansiCut.result.encoding(), Encoding::Ansi);
    const QByteArray ansiBlock = resultFileBytes(ansiCut.result);
    QCOMPARE(ansiBlock, ansiFile);
    QCOMPARE(ansiBlock.constData(), ansiCut.result.bytes().constData());

    const CutOutcome asciiCut = cutLines(linesFromSourceBytes(Utf8Mark + "a,b,c\r\n"), 1, 1);
    QCOMPARE(asciiCut.result.encoding(), Encoding::Utf8);
    const QByteArray asciiBlock = resultFileBytes(asciiCut.result);
    QCOMPARE(asciiBlock, QByteArray("a,b,c\r\n"));
    QCOMPARE(asciiBlock.constData(), asciiCut.result.bytes().constData());

    // UTF-8 made only of characters the code page has is cut into the code page: the
    // same text, and already the file block.
    const QString hangul = QString::fromUtf8("시각,값,1\r\n다,라,2\r\n");
    const CutOutcome hangulCut = cutLines(linesFromSourceBytes(Utf8Mark + hangul.toUtf8()), 1, 1);
    QCOMPARE(hangulCut.result.lines(), QStringList({"시각,값,1", "다,라,2"}));
    const QByteArray hangulBlock = resultFileBytes(hangulCut.result);
    QCOMPARE(hangulBlock, ansiFile);
    QCOMPARE(hangulBlock.constData(), hangulCut.result.bytes().constData());

    const CutOutcome emptyCut = cutLines(linesFromSourceBytes(QByteArray()), 1, 1);
    QCOMPARE(emptyCut.failedLine, qsizetype(-1));
    QVERIFY(resultFileBytes(emptyCut.result).isEmpty());
}

void TestColumnCut::encodesResultLinesToTheCodePage_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("block");

    QTest::newRow("ASCII byte for byte")
        << QStringList{"a,1.5", "", "b"} << QByteArray("a,1.5\r\n\r\nb\r\n");
    QTest::newRow("Hangul") << QStringList{QString::fromUtf8("가,나")}
                            << QByteArray("\xB0\xA1,\xB3\xAA\r\n");
    QTest::newRow("unmappable") << QStringList{QString::fromUtf8("\u0E01,\U0001F600,x")}
                                << QByteArray("?,?,x\r\n");
    QTest::newRow("lone surrogate")
        << QStringList{QString(QChar(0xD800)) + ",y"} << QByteArray("?,y\r\n");
}

// Stores that are not laid out as a file block, in every encoding.
void TestColumnCut::encodesResultLinesToTheCodePage() {
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, block);
    QCOMPARE(resultFileBytes(LineStore::fromLines(lines)), block);

    QByteArray utf8;
    std::vector<LineStore::Span> spans;
    for (const QString& l : lines) {
        utf8 += "\n"; // a separator that is not CR LF
        spans.push_back({utf8.size(), utf8.size() + l.toUtf8().size()});
        utf8 += l.toUtf8();
    }
    QCOMPARE(resultFileBytes(LineStore(Encoding::Utf8, utf8, spans)), block);
}

void TestColumnCut::bytePathAgreesWithDecodePath_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("keepsBytes"); // the byte path really is taken

    const QString hangul = QString::fromUtf8("가나,다 \"라\"\"마\",바\r\n사,\"아,자\",차,카\r\n");
    QTest::newRow("949 Hangul") << ansi::encode(hangul) << true;
    QTest::newRow("949 extended Hangul and symbols")
        << QByteArray("\x81\x41,\xC6\x52 \xA1\xA1,\xA2\xE6,x\r\n\x8F\xA1,b,c") << true;
    QTest::newRow("949 lone lead byte at the end") << QByteArray("a,b,c\r\nd,e,\xB0") << false;
    QTest::newRow("949 lead byte then blank") << QByteArray("a,\xB0 b,c\r\n") << false;
    QTest::newRow("949 lead byte then comma") << QByteArray("a,\xB0,b,c\r\n") << false;
    QTest::newRow("949 lead byte then quote") << QByteArray("\"a\xB0\",b,c\r\n") << false;
    QTest::newRow("949 lead byte then CR") << QByteArray("a,b,\xB0\r\nc,d,e") << false;
    // The code page maps these two bytes to characters of their own.
    QTest::newRow("bytes 80 and FF") << QByteArray("\x80,\xFF,c\r\n,\x80\xFF,d") << true;
    QTest::newRow("byte 1A and NUL") << QByteArray("a,\x1A,b\r\nc\0d,e,f", 14) << true;
    QTest::newRow("quotes blanks and breaks")
        << QByteArray("\"a\"\"b\" c,\"d,e\r\n\r \t,x,\n\"unclosed, y\r\r\n ,,\t,") << true;
    QTest::newRow("UTF-8 emoji and non-949")
        << Utf8Mark +
               QString::fromUtf8("\U0001F600,\u00e9t\u00e9,\u0E01,\uAC00\r\n\"\u20AC,x\",y,z")
                   .toUtf8()
        << true;
    // Plain lines (no blank, no quote among the fields asked for) are cut by their commas.
    const QString sensorLines =
        QString::fromUtf8("2024-01-01,00:00:00,1.1,2.2,3.3,4.4,5.5,6.6,7.7,8.8,9.9,가나\r\n"
                          "2024-01-01,00:00:01,1.1,2.2,3.3,4.4,5.5,6.6,7.7,8.8 ,9.9\r\n"
                          "2024-01-01,00:00:02,1.1,2.2,3.3,4.4,5.5,6.6,7.7,8.8,\"9\"\r\n"
                          "2024-01-01,00:00:03,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\r\n"
                          "2024-01-01,00:00:04,1,2,3,4,,\r\n")
            .repeated(2);
    QTest::newRow("949 sensor lines") << ansi::encode(sensorLines) << true;
    QTest::newRow("UTF-8 sensor lines") << Utf8Mark + sensorLines.toUtf8() << true;
    QTest::newRow("UTF-8 ASCII only") << Utf8Mark + "a,b, c\r\nd,e" << true;
    QTest::newRow("UTF-8 invalid")
        << Utf8Mark + QByteArray("a,\xE2\x82,b\r\n\xC0\xAF,c,\xED\xA0\x80\r\nd,e,\xF0\x9F")
        << false;
    QTest::newRow("UTF-16 LE lone surrogates odd length")
        << utf16(QString(QChar(0xD800)) + ",b," + QChar(0xDC00) + "\r\nx,y,z", false) + "\x41"
        << false;
    QTest::newRow("UTF-16 BE lone surrogates odd length")
        << utf16(QString::fromUtf8("가,") + QChar(0xDBFF) + ",c\n,,", true) + QByteArray(1, '\0')
        << false;
    QTest::newRow("UTF-16 BE pair") << utf16(QString::fromUtf8("\U0001F600,b,c"), true) << false;
}

// Cutting straight on the bytes must give exactly the file bytes and failures that
// decoding, cutting and encoding give.
void TestColumnCut::bytePathAgreesWithDecodePath() {
    QFETCH(QByteArray, file);
    QFETCH(bool, keepsBytes);
    const LineStore byBytes = linesFromSourceBytes(file, SourcePath::Auto);
    const LineStore decoded = linesFromSourceBytes(file, SourcePath::DecodeOnly);
    QCOMPARE(byBytes.encoding() != Encoding::Utf16, keepsBytes);
    QCOMPARE(byBytes.lines(), decoded.lines());
    for (const auto& [start, count] : Selections) {
        const CutOutcome a = cutLines(byBytes, start, count);
        const CutOutcome b = cutLines(decoded, start, count);
        QCOMPARE(a.failedLine, b.failedLine);
        QCOMPARE(a.missingField, b.missingField);
        QCOMPARE(a.result.lines(), b.result.lines()); // what the result view shows
        QCOMPARE(resultFileBytes(a.result), resultFileBytes(b.result));
    }
}

void TestColumnCut::bytePathAgreesOnRandomLines() {
    QRandomGenerator random(20240101);
    const QStringList alphabet = {"a",  "7",      ",",          ",",    ",",  " ",
                                  "\t", "\"",     "\"\"",       "가",   "힣", "똠",
                                  "é",  "\u0E01", "\U0001F600", "\r\n", "\r", "\n"};
    int byteStores = 0;
    for (int i = 0; i < 300; ++i) {
        QString text;
        const int length = random.bounded(1, 64); // long enough for whole 16-byte blocks
        for (int k = 0; k < length; ++k)
            text += alphabet.at(random.bounded(alphabet.size()));
        const QByteArray files[] = {ansi::encode(text), Utf8Mark + text.toUtf8()};
        for (const QByteArray& file : files) {
            const LineStore byBytes = linesFromSourceBytes(file, SourcePath::Auto);
            const LineStore decoded = linesFromSourceBytes(file, SourcePath::DecodeOnly);
            byteStores += byBytes.encoding() != Encoding::Utf16;
            for (const auto& [start, count] : Selections) {
                const CutOutcome a = cutLines(byBytes, start, count);
                const CutOutcome b = cutLines(decoded, start, count);
                QCOMPARE(a.failedLine, b.failedLine);
                QCOMPARE(a.missingField, b.missingField);
                QCOMPARE(a.result.lines(), b.result.lines());
                QCOMPARE(resultFileBytes(a.result), resultFileBytes(b.result));
            }
        }
    }
    QCOMPARE(byteStores, 600); // encoded text is always clean: every file took the byte path
}

void TestColumnCut::utf8ResultGoesIntoTheCodePageWhenItFits_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<Encoding>("resultEncoding");

    // Sensor start 1, count 1: fields 0, 1 and 2 are kept.
    QTest::newRow("Hangul, quotes and blanks")
        << QString::fromUtf8("시각, \"값\"\"가\" ,1\r\n\"다,라\",마,바\n,,\r\n") << Encoding::Ansi;
    QTest::newRow("unmappable in a field not kept")
        << QString::fromUtf8("가,나,다,\u0E01\r\n라,마,바,\U0001F600") << Encoding::Ansi;
    QTest::newRow("unmappable in a kept field")
        << QString::fromUtf8("가,나,다\r\n라,\u0E01,바") << Encoding::Utf8;
    QTest::newRow("ASCII") << QStringLiteral("a,b,c,d\r\ne,f,g") << Encoding::Utf8;
}

// The file bytes and the lines shown are those of the decoding path, and a result in the
// code page is its own file block.
void TestColumnCut::utf8ResultGoesIntoTheCodePageWhenItFits() {
    QFETCH(QString, text);
    QFETCH(Encoding, resultEncoding);
    const QByteArray file = Utf8Mark + text.toUtf8();
    const CutOutcome byBytes = cutLines(linesFromSourceBytes(file, SourcePath::Auto), 1, 1);
    const CutOutcome decoded = cutLines(linesFromSourceBytes(file, SourcePath::DecodeOnly), 1, 1);
    QCOMPARE(byBytes.failedLine, qsizetype(-1));
    QCOMPARE(byBytes.result.encoding(), resultEncoding);
    QCOMPARE(byBytes.result.lines(), decoded.result.lines());
    const QByteArray block = resultFileBytes(byBytes.result);
    QCOMPARE(block, resultFileBytes(decoded.result));
    if (resultEncoding == Encoding::Ansi)
        QCOMPARE(block.constData(), byBytes.result.bytes().constData());
}

QTEST_GUILESS_MAIN(TestColumnCut)
#include "tst_columncut.moc"
