#include "viewcases.h"

#include "peakmemory.h"
#include "windowrun.h"

#include "platform/paths.h"
#include "support/sitefixture.h"
#include "ui/mainwindow.h"
#include "ui/style.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <stdexcept>

namespace pq::bench {

namespace {

struct ViewCase {
    QString title;
    QString folder; // below the benchmark's folder
    QByteArray bytes;
    test::Site site;
};

std::vector<ViewCase> viewCases() {
    std::vector<ViewCase> cases;
    {
        // Converted once and deleted: the views then hold the giant line on every tick.
        ViewCase c;
        c.title = QStringLiteral("one line of 20,000,000 characters");
        c.folder = QStringLiteral("longline");
        c.bytes = QByteArray("a,b,c,") + QByteArray(20'000'000, 'x') + "\r\n";
        c.site.start = QStringLiteral("1");
        c.site.count = QStringLiteral("2");
        c.site.deleteSource = true;
        cases.push_back(c);
    }
    {
        // Its one line has one field: the cut fails on every tick and the file stays.
        ViewCase c;
        c.title = QStringLiteral("8 MB of zero bytes");
        c.folder = QStringLiteral("zeros");
        c.bytes = QByteArray(8 << 20, '\0');
        c.site.start = QStringLiteral("1");
        c.site.count = QStringLiteral("16");
        cases.push_back(c);
    }
    return cases;
}

// Runs this program again with `arguments`; the numbers on the last line of its output.
std::vector<double> childNumbers(const QStringList& arguments) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    child.waitForFinished(-1);
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        throw std::runtime_error("the view case child failed");
    const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
    std::vector<double> numbers;
    for (const QByteArray& word : lines.last().trimmed().split(' ')) {
        bool ok = false;
        numbers.push_back(word.toDouble(&ok));
        if (!ok)
            throw std::runtime_error("the view case child printed no numbers");
    }
    return numbers;
}

} // namespace

std::vector<ViewCaseResult> runViewCases(const QString& folder, int ticks) {
    std::vector<ViewCaseResult> results;
    for (ViewCase& c : viewCases()) {
        const QDir dir(QDir(folder).filePath(c.folder));
        if (!QDir().mkpath(dir.path()))
            throw std::runtime_error("cannot make the view case folder");
        c.site.name = c.title;
        c.site.source = dir.filePath(QStringLiteral("source.csv"));
        c.site.save1 = dir.filePath(QStringLiteral("result1.txt"));
        c.site.save2 = dir.filePath(QStringLiteral("result2.txt"));
        c.site.autoRun = true;
        if (!test::writeFile(c.site.source, c.bytes) ||
            !test::writeFile(dir.filePath(QStringLiteral("Setting.dat")),
                             test::settingsImage({{0, c.site}})))
            throw std::runtime_error("cannot write a view case");
        std::fprintf(stdout, "measuring %s, %d ticks ...\n", qPrintable(c.title), ticks);
        std::fflush(stdout);
        std::vector<double> numbers =
            childNumbers({QStringLiteral("--view-case"), dir.path(), QString::number(ticks)});
        ViewCaseResult r;
        r.title = c.title;
        r.sourceBytes = c.bytes.size();
        r.peakBytes = qint64(numbers.back());
        numbers.pop_back();
        r.periodsMs = numbers;
        results.push_back(r);
        // The results and the log of every tick go with the folder.
        QDir(dir).removeRecursively();
    }
    return results;
}

int viewCaseChild(const QString& folder, int ticks, int argc, char** argv) {
    setExeFolderForTesting(folder);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
    selectStyle(QStringLiteral("Amethyst Kamri"));
    WindowBench bench; // shows the window: the sites load, the timer runs
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> ends;
    // Connected after the window's own handler: it fires when a cycle has ended.
    QObject::connect(bench.window().Timer1, &QTimer::timeout, &app,
                     [&] { ends.push_back(clock.nsecsElapsed()); });
    // Ended by the cycle after the last one measured, or by a run that stopped ticking.
    QEventLoop loop;
    QObject::connect(bench.window().Timer1, &QTimer::timeout, &loop, [&] {
        if (int(ends.size()) > ticks)
            loop.quit();
    });
    QTimer::singleShot(ticks * 10000 + 20000, &loop, [&] { loop.quit(); });
    loop.exec();
    if (int(ends.size()) <= ticks)
        throw std::runtime_error("the automatic run stopped ticking");
    for (size_t i = 1; i < ends.size(); ++i)
        std::printf("%.1f ", double(ends[i] - ends[i - 1]) / 1e6);
    std::printf("%lld\n", qlonglong(peakResidentBytes()));
    return 0;
}

} // namespace pq::bench
