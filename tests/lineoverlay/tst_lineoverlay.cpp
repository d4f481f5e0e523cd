/*
 * Lays edits over a store of lines and checks that reading through the overlay gives the same text
 * as a plain list of strings would. Slices are compared with QString::mid for long and short
 * lines, in three encodings, both straight from the store and typed over. Further tests count the
 * pieces an overlay keeps after a series of edits and check that a copy can be edited without
 * changing the overlay it came from or the store under both.
 */
#include "conversion/lineoverlay.h"

#include "platform/codepage.h"

#include "support/texts.h"

#include <QTest>

using pq::LineOverlay;
using pq::LineStore;
using pq::SharedLines;
using pq::test::storeOf;

// One call of replace(): `count` lines from `first` on give way to `lines`. A count of 0 inserts,
// and an empty `lines` removes.
struct Edit {
    qsizetype first;
    qsizetype count;
    QStringList lines;
};

// Qt Test passes column values through QVariant, which has to know these types before addColumn
// and QFETCH can use them.
Q_DECLARE_METATYPE(QList<Edit>)
Q_DECLARE_METATYPE(LineStore::Encoding)

namespace {

// Long enough that its bytes pass the size up to which a line is decoded whole, in every
// encoding, and mixed so a cut can fall between a character's bytes.
QString longLine() {
    // Each round adds three characters, 9000 in all. That makes 12000 bytes in cp949, 15000 in
    // UTF-8 and 18000 in UTF-16.
    QString line;
    for (int i = 0; i < 3000; ++i)
        line += QStringLiteral("가%1,").arg(i % 10);
    return line;
}

QStringList linesOf(const LineOverlay& overlay) {
    QStringList out;
    for (qsizetype i = 0; i < overlay.lineCount(); ++i)
        out << overlay.line(i);
    return out;
}

} // namespace

class TestLineOverlay : public QObject {
    Q_OBJECT

private slots:
    void emptyOverlay();
    void slicesMatchTheWholeLine_data();
    void slicesMatchTheWholeLine();
    void piecesStayFew_data();
    void piecesStayFew();
    void copiesAreIndependent();
};

void TestLineOverlay::emptyOverlay() {
    const LineOverlay none;
    QVERIFY(none.store());
    QCOMPARE(none.lineCount(), 0);
    QCOMPARE(none.pieceCount(), 0);
    QVERIFY(!none.isEdited());
    // Outside the lines there is nothing, never a fault.
    QCOMPARE(none.line(0), QString());
    QCOMPARE(none.lineLength(-1), 0);
    QCOMPARE(none.lineSlice(3, 0, 5), QString());
}

void TestLineOverlay::slicesMatchTheWholeLine_data() {
    QTest::addColumn<LineStore::Encoding>("encoding");
    QTest::addColumn<bool>("edited"); // the long line typed over rather than from the store
    QTest::addColumn<qsizetype>("from");
    QTest::addColumn<qsizetype>("count");
    const struct {
        const char* name;
        LineStore::Encoding encoding;
    } encodings[] = {{"cp949", LineStore::Encoding::Ansi},
                     {"utf-8", LineStore::Encoding::Utf8},
                     {"utf-16", LineStore::Encoding::Utf16}};
    const qsizetype length = longLine().size();
    for (const auto& e : encodings) {
        for (const bool edited : {false, true}) {
            const QByteArray tag = QByteArray(e.name) + (edited ? " edited" : " store");
            QTest::newRow(tag + ", head") << e.encoding << edited << qsizetype(0) << qsizetype(10);
            QTest::newRow(tag + ", across a step")
                << e.encoding << edited << qsizetype(4090) << qsizetype(20);
            // Starts at 8993 of 9000 characters, so 7 come back although 100 are asked for.
            QTest::newRow(tag + ", tail past the end")
                << e.encoding << edited << length - 7 << qsizetype(100);
            QTest::newRow(tag + ", negative start")
                << e.encoding << edited << qsizetype(-5) << qsizetype(3);
            QTest::newRow(tag + ", beyond the end")
                << e.encoding << edited << length + 1 << qsizetype(4);
        }
    }
}

void TestLineOverlay::slicesMatchTheWholeLine() {
    QFETCH(LineStore::Encoding, encoding);
    QFETCH(bool, edited);
    QFETCH(qsizetype, from);
    QFETCH(qsizetype, count);
    const QString line = longLine();
    const QStringList lines{QStringLiteral("짧은 줄"), line, QStringLiteral("end")};
    LineOverlay overlay(storeOf(lines, encoding));
    // The same text is put in again, so every expected value stays the same and only the source of
    // the line changes; isEdited() must still turn true.
    if (edited)
        overlay.replace(1, 1, {line});
    QCOMPARE(overlay.isEdited(), edited);

    for (qsizetype i = 0; i < lines.size(); ++i) {
        QCOMPARE(overlay.lineLength(i), lines[i].size());
        QCOMPARE(overlay.line(i), lines[i]);
    }
    // A negative start is expected to count as 0 with the count unchanged: -5 and 3 give the first
    // three characters. Unclamped, mid(-5, 3) would let the start eat up the count and give
    // nothing.
    QCOMPARE(overlay.lineSlice(1, from, count),
             line.mid(std::max<qsizetype>(0, from), std::max<qsizetype>(0, count)));
    // The same range on a line of four characters: a start of 4090 gives an empty string, and 0
    // with 10 gives the whole line.
    QCOMPARE(overlay.lineSlice(0, from, count),
             lines[0].mid(std::max<qsizetype>(0, from), std::max<qsizetype>(0, count)));
}

// A piece is a run of neighbouring lines from one source. "a X c d" has three: a from the store, X
// typed, and c d from the store.
void TestLineOverlay::piecesStayFew_data() {
    QTest::addColumn<QList<Edit>>("edits");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<qsizetype>("pieces");
    QTest::newRow("untouched") << QList<Edit>{} << QStringList{"a", "b", "c", "d"} << qsizetype(1);
    QTest::newRow("one line in the middle")
        << QList<Edit>{{1, 1, {"X"}}} << QStringList{"a", "X", "c", "d"} << qsizetype(3);
    QTest::newRow("neighbouring edits join") << QList<Edit>{{1, 1, {"X"}}, {2, 1, {"Y"}}}
                                             << QStringList{"a", "X", "Y", "d"} << qsizetype(3);
    QTest::newRow("the first line")
        << QList<Edit>{{0, 1, {"X"}}} << QStringList{"X", "b", "c", "d"} << qsizetype(2);
    // a and c are both from the store but not next to each other in it, so they cannot be one
    // piece.
    QTest::newRow("a removed line leaves two store runs")
        << QList<Edit>{{1, 1, {}}} << QStringList{"a", "c", "d"} << qsizetype(2);
    // X goes in before b and is taken out again; a and b then meet as neighbours in the store, and
    // the count must fall back to 1.
    QTest::newRow("a line put back as it was joins the runs")
        << QList<Edit>{{1, 0, {"X"}}, {1, 1, {}}} << QStringList{"a", "b", "c", "d"}
        << qsizetype(1);
    QTest::newRow("everything replaced")
        << QList<Edit>{{0, 4, {"X", "Y"}}} << QStringList{"X", "Y"} << qsizetype(1);
    QTest::newRow("everything removed") << QList<Edit>{{0, 4, {}}} << QStringList{} << qsizetype(0);
}

void TestLineOverlay::piecesStayFew() {
    QFETCH(QList<Edit>, edits);
    QFETCH(QStringList, expected);
    QFETCH(qsizetype, pieces);
    LineOverlay overlay(storeOf({"a", "b", "c", "d"}, LineStore::Encoding::Utf8));
    // In order, each edit counting lines in the result of the one before it.
    for (const Edit& e : edits)
        overlay.replace(e.first, e.count, e.lines);
    QCOMPARE(linesOf(overlay), expected);
    QCOMPARE(overlay.pieceCount(), pieces);
}

void TestLineOverlay::copiesAreIndependent() {
    const SharedLines store = storeOf({"a", "b", "c"}, LineStore::Encoding::Ansi);
    LineOverlay first(store);
    first.replace(1, 1, {"X"});
    // Copied after an edit, so the copy starts with X. The edits that follow must show in `second`
    // alone, while both still point to the same store.
    LineOverlay second = first;
    second.replace(1, 1, {"Y"});
    second.replace(0, 0, {"Z"});
    QCOMPARE(linesOf(first), (QStringList{"a", "X", "c"}));
    QCOMPARE(linesOf(second), (QStringList{"Z", "a", "Y", "c"}));
    QCOMPARE(first.store(), store);
    QCOMPARE(second.store(), store);
}

QTEST_APPLESS_MAIN(TestLineOverlay)
#include "tst_lineoverlay.moc"
