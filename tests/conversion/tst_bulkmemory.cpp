/*
 * Checks how large byte buffers are reused while a BufferReuse object is alive: keepForReuse takes
 * a buffer from its owner, and bulkBuffer hands its memory out again. Memory is recognised by its
 * address or by the mark written at its start, because the rest of the contents is undefined. A
 * test has to open the scope first, then keep, then ask, since the order decides which blocks are
 * there to be found.
 */
#include "conversion/bulkmemory.h"

#include <QTest>

#include <cstring>
#include <optional>

using namespace pq;

namespace {

constexpr qsizetype MB = qsizetype(1) << 20;

// A buffer of `size` bytes that starts with `mark`.
QByteArray markedBuffer(qsizetype size, const char* mark) {
    // Only the bytes of the mark get a value, without a terminating zero. The size must be at
    // least the length of the mark.
    QByteArray bytes(size, Qt::Uninitialized);
    std::memcpy(bytes.data(), mark, std::strlen(mark));
    return bytes;
}

} // namespace

class TestBulkMemory : public QObject {
    Q_OBJECT

private slots:
    void keepsOnlyLargeBuffersOwnedAlone_data();
    void keepsOnlyLargeBuffersOwnedAlone();
    void handsOutTheSmallestThatHoldsElseGrowsTheLargest();
    void smallRequestsTakeNothing();
};

void TestBulkMemory::keepsOnlyLargeBuffersOwnedAlone_data() {
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("inScope");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<bool>("kept");
    QTest::newRow("large, in a scope, alone") << 40 * MB << true << false << true;
    QTest::newRow("large, no scope") << 40 * MB << false << false << false;
    QTest::newRow("large, shared") << 40 * MB << true << true << false;
    QTest::newRow("small") << 1 * MB << true << false << false;
}

// A kept buffer leaves its owner and is the next one handed out; any other stays where it
// is, untouched.
void TestBulkMemory::keepsOnlyLargeBuffersOwnedAlone() {
    QFETCH(qsizetype, size);
    QFETCH(bool, inScope);
    QFETCH(bool, shared);
    QFETCH(bool, kept);
    std::optional<BufferReuse> scope;
    if (inScope)
        scope.emplace();
    QByteArray bytes = markedBuffer(size, "first");
    const char* const data = bytes.constData();
    // The copy shares the block through Qt's implicit sharing, so bytes is no longer its only
    // owner. It has to live past the keepForReuse call.
    const QByteArray other = shared ? bytes : QByteArray();
    keepForReuse(bytes);
    QCOMPARE(bytes.isNull(), kept);
    if (!kept) {
        QCOMPARE(bytes.constData(), data);
        QVERIFY(bytes.startsWith("first"));
        QCOMPARE(bytes.size(), size);
        return;
    }
    const QByteArray again = bulkBuffer(size - 100);
    QCOMPARE(again.constData(), data);
    QCOMPARE(again.size(), size - 100);
}

void TestBulkMemory::handsOutTheSmallestThatHoldsElseGrowsTheLargest() {
    const BufferReuse scope;
    QByteArray small = markedBuffer(40 * MB, "small");
    QByteArray large = markedBuffer(60 * MB, "large");
    const char* const largeData = large.constData();
    keepForReuse(small);
    keepForReuse(large);
    QVERIFY(small.isNull() && large.isNull());

    // 40 MB cannot hold 50 MB, so the 60 MB block comes back with a size of 50 MB. It stays in use
    // through fits, which leaves the 40 MB block for the next request.
    const QByteArray fits = bulkBuffer(50 * MB);
    QCOMPARE(fits.constData(), largeData);
    QCOMPARE(fits.size(), 50 * MB);
    // None holds 100 MB: the one left grows, its bytes kept (a new buffer would not start
    // with its mark).
    const QByteArray grown = bulkBuffer(100 * MB);
    QCOMPARE(grown.size(), 100 * MB);
    QVERIFY(grown.startsWith("small"));
    // Nothing left: a new buffer.
    QCOMPARE(bulkBuffer(40 * MB).size(), 40 * MB);
}

void TestBulkMemory::smallRequestsTakeNothing() {
    const BufferReuse scope;
    QByteArray large = markedBuffer(40 * MB, "large");
    const char* const data = large.constData();
    keepForReuse(large);
    QVERIFY(large.isNull());
    // The small request comes first, so that the address check after it shows the kept block was
    // still there.
    QCOMPARE(bulkBuffer(4096).size(), 4096);
    QCOMPARE(bulkBuffer(40 * MB).constData(), data);
}

QTEST_GUILESS_MAIN(TestBulkMemory)
#include "tst_bulkmemory.moc"
