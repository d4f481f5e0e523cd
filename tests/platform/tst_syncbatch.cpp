#include "platform/fileio.h"
#include "platform/syncbatch.h"
#include "platform/textfile.h"

#include "support/files.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

using namespace pq;
using namespace pq::test;

class TestSyncBatch : public QObject {
    Q_OBJECT

private slots:
    void deferredBlocksLandAndStepsWait_data();
    void deferredBlocksLandAndStepsWait();
    void failedSyncTakesWritesBackNewestFirst();
    void fullBatchAsksForASyncAtOnce();
};

void TestSyncBatch::deferredBlocksLandAndStepsWait_data() {
    QTest::addColumn<int>("files");
    // Below the threshold each file is synced alone; from it on, the file system at once
    // (unless the machine holds much else unwritten).
    QTest::newRow("two files") << 2;
    QTest::newRow("six files") << 6;
}

void TestSyncBatch::deferredBlocksLandAndStepsWait() {
    QFETCH(int, files);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList order;
    {
        SyncBatch batch;
        QVERIFY(batch.claim(QStringLiteral("source")));
        QVERIFY(!batch.claim(QStringLiteral("source")));
        for (int i = 0; i < files; ++i) {
            const int owner = i % 2;
            batch.setOwner(owner);
            const QString path = dir.filePath(QStringLiteral("out%1.txt").arg(i));
            QVERIFY(writeFile(path, "old\r\n"));
            appendTextFile(path, "new\r\n", true, true, {"src", 0, 5}, &batch);
            batch.then([&order, i](bool onDisk) {
                order << QStringLiteral("%1 %2").arg(i).arg(onDisk ? "on disk" : "lost");
            });
            // Written and noted; the lock is given back while the sync waits, so another
            // site of the cycle may append to the same file.
            QCOMPARE(readFile(path), QByteArray("old\r\nnew\r\n"));
            NativeFile other;
            QCOMPARE(other.open(path, Access::ReadWrite, Disposition::OpenExisting, Share::Read),
                     0);
        }
        QVERIFY(order.isEmpty()); // nothing follows a write before its sync
        QStringList said;
        const auto say = [&](const QString& line) { said << line; };
        QVERIFY(batch.finish(1, say));
        QVERIFY(batch.finish(0, say));
        QVERIFY(said.isEmpty());
    }
    QStringList expected;
    for (int owner : {1, 0})
        for (int i = owner; i < files; i += 2)
            expected << QStringLiteral("%1 on disk").arg(i);
    QCOMPARE(order, expected);
    for (int i = 0; i < files; ++i) {
        const QString path = dir.filePath(QStringLiteral("out%1.txt").arg(i));
        QCOMPARE(readFile(path), QByteArray("old\r\nnew\r\n"));
        const BlockNote note = lastBlockNote(path);
        QCOMPARE(note.source, QByteArray("src"));
        QCOMPARE(note.end, qint64(5));
    }
}

// A pipe takes no sync: its sync fails as a disk's would, and the batch must take back the
// writes in the order that leaves each file as it was.
void TestSyncBatch::failedSyncTakesWritesBackNewestFirst() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    int pipeEnds[2];
    QCOMPARE(::pipe(pipeEnds), 0);
    const auto closePipe = qScopeGuard([&] {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    });
    QStringList undone;
    QList<bool> steps;
    SyncBatch batch;
    batch.setOwner(7);
    QVERIFY(batch.defer(pipeEnds[1], "first", 1, QString(), [&](int) { undone << "first"; }));
    QVERIFY(batch.defer(pipeEnds[1], "second", 1, QString(), [&](int) { undone << "second"; }));
    batch.then([&](bool onDisk) { steps << onDisk; });
    batch.setOwner(8);
    const QString good = dir.filePath("good.txt");
    appendTextFile(good, "a\r\n", true, true, {"src", 0, 3}, &batch);
    batch.then([&](bool onDisk) { steps << onDisk; });

    batch.sync();
    QCOMPARE(undone, (QStringList{"second", "first"}));
    QStringList said;
    QVERIFY(!batch.finish(7, [&](const QString& line) { said << line; }));
    QCOMPARE(said.size(), 2);
    QVERIFY(said[0].startsWith(QStringLiteral("Cannot write file \"first\". ")));
    QVERIFY(said[1].startsWith(QStringLiteral("Cannot write file \"second\". ")));
    QVERIFY(batch.finish(8, [&](const QString& line) { said << line; }));
    QCOMPARE(said.size(), 2);
    QCOMPARE(steps, (QList<bool>{false, true}));
    QCOMPARE(readFile(good), QByteArray("a\r\n"));
}

// The batch keeps a handle per file until its sync; where the process may open few, it
// refuses more and the writer syncs at once.
void TestSyncBatch::fullBatchAsksForASyncAtOnce() {
    rlimit old{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_cur < 800)
        QSKIP("this process may open too few files to lower its limit");
    rlimit low = old;
    low.rlim_cur = 800; // room for 32 waiting syncs
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &old); });
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SyncBatch batch;
    ::setrlimit(RLIMIT_NOFILE, &old);
    NativeFile file;
    QCOMPARE(file.open(dir.filePath("f"), Access::ReadWrite, Disposition::OpenAlways, Share::Read),
             0);
    for (int i = 0; i < 32; ++i)
        QVERIFY(batch.defer(file.handle(), "f", 0, QString(), {}));
    QVERIFY(!batch.defer(file.handle(), "f", 0, QString(), {}));
    batch.sync();
    QVERIFY(batch.defer(file.handle(), "f", 0, QString(), {}));
}

QTEST_GUILESS_MAIN(TestSyncBatch)
#include "tst_syncbatch.moc"
