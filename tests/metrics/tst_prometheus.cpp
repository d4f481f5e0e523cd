#include "support/httpclient.h"

#include "metrics/metricsserver.h"
#include "support/childprocess.h"
#include "support/programrun.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <QSet>

#include <csignal>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

using namespace pq::test;

namespace {

// How many connections on `port` the process `pid` holds: its sockets of that local port
// other than the listening one (established, or ended by the client and not yet noticed),
// so accepted by its server and not yet let go.
int heldConnections(qint64 pid, quint16 port) {
    QSet<QByteArray> connections;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 10 || fields[3] == "0A") // 0A: listening
                continue;
            bool ok = false;
            const uint local = fields[1].mid(fields[1].lastIndexOf(':') + 1).toUInt(&ok, 16);
            if (ok && local == port)
                connections.insert("socket:[" + fields[9] + ']');
        }
    }
    int held = 0;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(folder).entryList(QDir::System | QDir::Files)) {
        char target[256];
        const ssize_t n =
            ::readlink(QFile::encodeName(folder + '/' + fd).constData(), target, sizeof target);
        held += n > 0 && connections.contains(QByteArray(target, n));
    }
    return held;
}

const QString Program = QStringLiteral(PQ_PROGRAM);
const QString Rules = QStringLiteral(PQ_SOURCE_DIR "/packaging/prometheus/pquellisardo.rules.yml");
const QString ScrapeConfig = QStringLiteral(PQ_SOURCE_DIR "/packaging/prometheus/prometheus.yml");
const QString RulesTest = QStringLiteral(PQ_SOURCE_DIR "/tests/metrics/rules-test.yml");

qsizetype lineCount(const QString& path) {
    return readFile(path).count("\r\n");
}

// A GET over HTTP, the body; empty on any failure.
QByteArray httpGet(const QUrl& url) {
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 30000))
        return {};
    return reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
}

// One sample of a query's answer.
struct Sample {
    QJsonObject labels;
    QString value;
};

// The real server, with a storage folder of its own, scraping the program at `target` once a
// second and evaluating the shipped rules; stopped when the object goes.
class PrometheusRun {
public:
    PrometheusRun(const QString& folder, quint16 target) : m_port(freeLoopbackPort()) {
        const QString config = folder + QStringLiteral("/prometheus.yml");
        writeFile(config, QStringLiteral("global:\n"
                                         "  scrape_interval: 1s\n"
                                         "  evaluation_interval: 1s\n"
                                         "rule_files:\n"
                                         "  - %1\n"
                                         "scrape_configs:\n"
                                         "  - job_name: pquellisardo\n"
                                         "    static_configs:\n"
                                         "      - targets: ['127.0.0.1:%2']\n")
                              .arg(Rules)
                              .arg(target)
                              .toUtf8());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("prometheus"),
                        {QStringLiteral("--config.file=") + config,
                         QStringLiteral("--storage.tsdb.path=") + folder + QStringLiteral("/data"),
                         QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(m_port),
                         QStringLiteral("--log.level=warn")});
    }
    ~PrometheusRun() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    PrometheusRun(const PrometheusRun&) = delete;
    PrometheusRun& operator=(const PrometheusRun&) = delete;

    bool ready() {
        return QTest::qWaitFor(
                   [&] {
                       return m_process.state() == QProcess::NotRunning ||
                              !httpGet(url(QStringLiteral("/-/ready"))).isEmpty();
                   },
                   60000) &&
               m_process.state() == QProcess::Running;
    }
    QString output() { return QString::fromUtf8(m_process.readAll()); }

    // The samples of an instant query, or none when the query failed.
    std::optional<std::vector<Sample>> query(const QString& expression) {
        QUrl address = url(QStringLiteral("/api/v1/query"));
        QUrlQuery items;
        items.addQueryItem(QStringLiteral("query"), expression);
        address.setQuery(items);
        const QJsonObject answer = QJsonDocument::fromJson(httpGet(address)).object();
        if (answer.value(QStringLiteral("status")).toString() != QStringLiteral("success"))
            return std::nullopt;
        std::vector<Sample> samples;
        for (const QJsonValue& item : answer.value(QStringLiteral("data"))
                                          .toObject()
                                          .value(QStringLiteral("result"))
                                          .toArray()) {
            const QJsonObject o = item.toObject();
            samples.push_back({o.value(QStringLiteral("metric")).toObject(),
                               o.value(QStringLiteral("value")).toArray().at(1).toString()});
        }
        return samples;
    }
    // The one value of `expression`; empty when there is not exactly one.
    QString value(const QString& expression) {
        const auto samples = query(expression);
        return samples && samples->size() == 1 ? samples->front().value : QString();
    }
    // The values of `expression` over the last `seconds`, a second apart.
    QList<double> history(const QString& expression, int seconds) {
        QUrl address = url(QStringLiteral("/api/v1/query_range"));
        const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
        QUrlQuery items;
        items.addQueryItem(QStringLiteral("query"), expression);
        items.addQueryItem(QStringLiteral("start"), QString::number(now - seconds, 'f', 3));
        items.addQueryItem(QStringLiteral("end"), QString::number(now, 'f', 3));
        items.addQueryItem(QStringLiteral("step"), QStringLiteral("1"));
        address.setQuery(items);
        const QJsonArray result = QJsonDocument::fromJson(httpGet(address))
                                      .object()
                                      .value(QStringLiteral("data"))
                                      .toObject()
                                      .value(QStringLiteral("result"))
                                      .toArray();
        QList<double> values;
        if (result.size() != 1)
            return values;
        for (const QJsonValue& point :
             result.at(0).toObject().value(QStringLiteral("values")).toArray())
            values.append(point.toArray().at(1).toString().toDouble());
        return values;
    }

private:
    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
    }

    quint16 m_port;
    QProcess m_process;
};

QString promtool() {
    return QStandardPaths::findExecutable(QStringLiteral("promtool"));
}

// promtool with `arguments` (and `input` on its standard input): its exit code and output.
QPair<int, QString> runPromtool(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(promtool(), arguments);
    if (!p.waitForStarted(30000))
        return {-1, QStringLiteral("promtool did not start")};
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(120000))
        return {-1, QStringLiteral("promtool did not end")};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAll())};
}

// A line the site "delivering" converts: sensor start 1 and count 2 keep four fields.
QByteArray sourceLine(int n) {
    return "2024-01-01,00:00:" + QByteArray::number(n % 60).rightJustified(2, '0') + ",1,2,3\r\n";
}

// A figure of the cycle duration histogram in a scrape: "_count ", "_bucket{le=\"5\"} ".
qint64 cycleFigure(const QByteArray& scrape, const QByteArray& which) {
    const QByteArray start = "pquellisardo_cycle_duration_seconds" + which;
    for (const QByteArray& line : scrape.split('\n'))
        if (line.startsWith(start))
            return line.mid(start.size()).toLongLong();
    return -1;
}

} // namespace

class TestPrometheus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void shippedRulesAndScrapeConfigurationAreAccepted();
    void prometheusSeesEverySiteAsTheProgramDoes();
    void stalledClientsCostTheCycleNothing();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestPrometheus::initTestCase() {
    if (QStandardPaths::findExecutable(QStringLiteral("prometheus")).isEmpty() ||
        promtool().isEmpty())
        QSKIP("prometheus and promtool are not installed (scripts/test.sh installs the "
              "Debian package prometheus)");
}

void TestPrometheus::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(path("work")));
    QVERIFY(QDir().mkpath(path("prometheus")));
}

void TestPrometheus::cleanup() {
    m_dir.reset();
}

// The rules as shipped: valid, and each alert fires exactly when it should over series
// that play out a day of one copy (tests/metrics/rules-test.yml).
void TestPrometheus::shippedRulesAndScrapeConfigurationAreAccepted() {
    auto [rc, said] = runPromtool({QStringLiteral("check"), QStringLiteral("rules"), Rules});
    QVERIFY2(rc == 0, qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("SUCCESS: 3 rules found")), qPrintable(said));
    std::tie(rc, said) = runPromtool({QStringLiteral("test"), QStringLiteral("rules"), RulesTest});
    QVERIFY2(rc == 0, qPrintable(said));
    // The scrape configuration names the rules beside it.
    std::tie(rc, said) =
        runPromtool({QStringLiteral("check"), QStringLiteral("config"), ScrapeConfig});
    QVERIFY2(rc == 0, qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("SUCCESS: 1 rule files found")), qPrintable(said));
}

// The real program with a site that delivers, one that fails, one whose source a writer holds
// and one out of the automatic run, scraped by the real server once a second: each figure the
// server stores is what the program's result files and log say.
void TestPrometheus::prometheusSeesEverySiteAsTheProgramDoes() {
    const qint64 startedAt = QDateTime::currentSecsSinceEpoch();
    const auto siteOf = [&](const QString& name, const QString& file, bool autoRun) {
        return site({.name = name,
                     .start = QStringLiteral("1"),
                     .count = QStringLiteral("2"),
                     .source = path("work/" + file + ".txt"),
                     .save1 = path("work/" + file + "-1.txt"),
                     .save2 = path("work/" + file + "-2.txt"),
                     .autoRun = autoRun,
                     .deleteSource = false});
    };
    // Names with every character the text format escapes.
    const QString deliveringName = QStringLiteral("현장 \"A\"\\1");
    QVERIFY(QDir().mkpath(path("data")));
    QVERIFY(writeFile(path("data/Setting.dat"),
                      settingsImage({{0, siteOf(deliveringName, "a", true)},
                                     {1, siteOf(QStringLiteral("고장"), "bad", true)},
                                     {2, siteOf(QStringLiteral("쓰는 중"), "held", true)},
                                     {3, siteOf(QStringLiteral("쉬는 중"), "off", false)}})));
    QVERIFY(writeFile(path("work/bad.txt"), "only-one-field\r\n"));
    QVERIFY(writeFile(path("work/off.txt"), sourceLine(0)));
    HeldWriter writer(path("work/held.txt"));
    QVERIFY(writer.ok());
    QVERIFY(writer.write(sourceLine(1)));

    const quint16 port = freeLoopbackPort();
    QVERIFY(port != 0);
    ProgramRun program(Program);
    QVERIFY(program.start(
        {"--data-dir", path("data"), "--metrics", QStringLiteral("127.0.0.1:%1").arg(port)}));
    PrometheusRun prometheus(path("prometheus"), port);
    QVERIFY2(prometheus.ready(), qPrintable(prometheus.output()));
    QTRY_COMPARE_WITH_TIMEOUT(prometheus.value(QStringLiteral("up{job=\"pquellisardo\"}")),
                              QStringLiteral("1"), 60000);

    // Lines delivered rise, round by round, as the result files grow.
    const QString delivered =
        QStringLiteral("pquellisardo_site_lines_delivered_total{slot=\"%1\"}");
    int written = 0;
    int heldLines = 1;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 3; ++i)
            QVERIFY(appendFile(path("work/a.txt"), sourceLine(written++)));
        QVERIFY(writer.write(sourceLine(heldLines++)));
        QTRY_COMPARE_WITH_TIMEOUT(lineCount(path("work/a-2.txt")), qsizetype(written), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(lineCount(path("work/held-2.txt")), qsizetype(heldLines), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(prometheus.value(delivered.arg(0)), QString::number(written),
                                  60000);
        QTRY_COMPARE_WITH_TIMEOUT(prometheus.value(delivered.arg(2)), QString::number(heldLines),
                                  60000);
    }
    const qint64 seconds = QDateTime::currentSecsSinceEpoch() - startedAt;
    const QList<double> history = prometheus.history(delivered.arg(0), int(seconds));
    QVERIFY(history.size() >= 2);
    for (qsizetype i = 1; i < history.size(); ++i)
        QVERIFY2(history[i] >= history[i - 1], qPrintable(QString::number(i)));
    QCOMPARE(history.last(), double(written));
    QVERIFY(history.first() < history.last());

    // The delivering site, by its labels: the name comes back exactly as the list has it.
    const auto labels = prometheus.query(delivered.arg(0));
    QVERIFY(labels && labels->size() == 1);
    QCOMPARE(labels->front().labels.value("site").toString(), deliveringName);
    QCOMPARE(prometheus.value(QStringLiteral("pquellisardo_site_source_bytes_converted_total"
                                             "{slot=\"0\"}")),
             QString::number(readFile(path("work/a.txt")).size()));
    // Each round's lines came in one conversion or more.
    const int conversions =
        prometheus.value(QStringLiteral("pquellisardo_site_conversions_total{slot=\"0\"}")).toInt();
    QVERIFY2(conversions >= 6 && conversions <= written, qPrintable(QString::number(conversions)));
    QVERIFY(!prometheus
                 .value(QStringLiteral("pquellisardo_site_last_conversion_timestamp_seconds"
                                       "{slot=\"0\"} >= %1")
                            .arg(startedAt))
                 .isEmpty());

    // One state per site, each as the list shows it.
    const auto stateOf = [&](int slot) {
        const auto samples =
            prometheus.query(QStringLiteral("pquellisardo_site_state{slot=\"%1\"} == 1").arg(slot));
        return samples && samples->size() == 1 ? samples->front().labels.value("state").toString()
                                               : QStringLiteral("(not one state)");
    };
    QCOMPARE(stateOf(0), QStringLiteral("delivering"));
    QCOMPARE(stateOf(1), QStringLiteral("failing"));
    QCOMPARE(stateOf(2), QStringLiteral("waiting"));
    QCOMPARE(stateOf(3), QStringLiteral("not_in_run"));
    QCOMPARE(prometheus.value(QStringLiteral("pquellisardo_site_source_held{slot=\"2\"}")),
             QStringLiteral("1"));
    QCOMPARE(prometheus.value(QStringLiteral("pquellisardo_site_source_held{slot=\"0\"}")),
             QStringLiteral("0"));
    QCOMPARE(prometheus.value(delivered.arg(3)), QStringLiteral("0"));

    // The failing site fails at every cycle: as many errors as cycles, in every scrape. The log
    // holds its error once (repeats within a minute are counted, not written), and nothing
    // else.
    QCOMPARE(prometheus.value(QStringLiteral("pquellisardo_site_errors_total{slot=\"1\"} - "
                                             "ignoring(site, slot) pquellisardo_cycles_total")),
             QStringLiteral("0"));
    const QString errors =
        prometheus.value(QStringLiteral("pquellisardo_site_errors_total{slot=\"1\"}"));
    QVERIFY2(errors.toInt() >= 6, qPrintable(errors));
    const QList<QByteArray> log = readFile(path("data/LogFile.Log")).split('\n');
    QVERIFY(log.size() >= 2);
    for (const QByteArray& line : log.mid(0, log.size() - 1))
        QVERIFY2(line.startsWith("List index out of bounds ("), line.constData());
    QVERIFY(log.size() - 1 <= errors.toInt());
    QCOMPARE(prometheus.value(QStringLiteral("pquellisardo_site_errors_total{slot=\"0\"}")),
             QStringLiteral("0"));

    // The program's own figures.
    QCOMPARE(prometheus.value(QStringLiteral("pquellisardo_cycle_duration_seconds_count - "
                                             "pquellisardo_cycles_total")),
             QStringLiteral("0"));
    QVERIFY(prometheus.value(QStringLiteral("pquellisardo_cycles_total")).toInt() >= 4);
    QCOMPARE(prometheus.value(QStringLiteral("pquellisardo_build_info{version=\"%1\"}")
                                  .arg(QStringLiteral(PQ_VERSION))),
             QStringLiteral("1"));
    const double start =
        prometheus.value(QStringLiteral("pquellisardo_start_time_seconds")).toDouble();
    QVERIFY(start >= double(startedAt - 5) && start <= double(QDateTime::currentSecsSinceEpoch()));

    // The checker of the format takes one scrape as the program serves it.
    const HttpReply scrape = exchange(port, getRequest("/metrics"));
    QCOMPARE(scrape.status, 200);
    const auto [rc, said] =
        runPromtool({QStringLiteral("check"), QStringLiteral("metrics")}, scrape.body);
    QVERIFY2(rc == 0 && said.trimmed().isEmpty(), qPrintable(said));

    writer.close();
    QVERIFY(program.stopWith(SIGTERM));
}

// Clients that hold every connection the endpoint takes with half a request, one more that
// is turned away and one that sends too much: meanwhile every cycle runs as before (the
// program's own cycle figures and its result files say so), and once the half requests time
// out the endpoint serves again.
void TestPrometheus::stalledClientsCostTheCycleNothing() {
    QVERIFY(writeConvertingSite(path("data"), path("work")));
    const quint16 port = freeLoopbackPort();
    QVERIFY(port != 0);
    ProgramRun program(Program);
    QVERIFY(program.start(
        {"--data-dir", path("data"), "--metrics", QStringLiteral("127.0.0.1:%1").arg(port)}));
    HttpReply scrape;
    QTRY_COMPARE_WITH_TIMEOUT((scrape = exchange(port, getRequest("/metrics"))).status, 200, 60000);
    const qint64 cyclesBefore = cycleFigure(scrape.body, "_count ");
    // The scrapes' connections are let go (the server notices their end in its own time),
    // so that the places below are the stalled clients' alone.
    const qint64 pid = program.process().processId();
    QTRY_COMPARE_WITH_TIMEOUT(heldConnections(pid, port), 0, 30000);

    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    for (int i = 0; i < pq::MetricsServer::MaxConnections; ++i) {
        stalled.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectTo(*stalled.back(), port));
        stalled.back()->write("GET /metrics HTTP/1.1\r\nHost: x\r\n");
        stalled.back()->flush();
    }
    QTRY_COMPARE_WITH_TIMEOUT(heldConnections(pid, port), pq::MetricsServer::MaxConnections, 30000);
    // Every place taken: one more is closed unanswered.
    const HttpReply turnedAway = exchange(port, getRequest("/metrics"));
    QVERIFY(turnedAway.closedByServer);
    QCOMPARE(turnedAway.status, 0);

    // The cycle goes on: sources are converted while every connection stalls.
    for (int round = 0; round < 3; ++round) {
        QVERIFY(writeFile(path("work/in.txt"), RunSource));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(path("work/in.txt")), 60000);
        QCOMPARE(readFile(path("work/out2.txt")).count("\r\n"), qsizetype(2 * (round + 1)));
    }
    // The server drops the half requests once their time is up.
    for (auto& socket : stalled)
        QTRY_VERIFY_WITH_TIMEOUT(socket->state() == QAbstractSocket::UnconnectedState, 60000);

    // Too much at once is refused, and then a plain scrape is served again.
    QTcpSocket flood;
    QVERIFY(connectTo(flood, port));
    flood.write("GET /metrics HTTP/1.1\r\nX-Long: " + QByteArray(256 * 1024, 'x') + "\r\n\r\n");
    const HttpReply refused = readReply(flood);
    QVERIFY2(refused.status == 0 || refused.status == 431, refused.head.constData());
    QTRY_COMPARE_WITH_TIMEOUT((scrape = exchange(port, getRequest("/metrics"))).status, 200, 60000);
    // Each round took a cycle of its own, and every cycle so far, the stalled ones included,
    // took at most 5 s: none waited for a client (the half requests were held for 10 s).
    const qint64 cycles = cycleFigure(scrape.body, "_count ");
    QVERIFY2(cycles >= cyclesBefore + 3, qPrintable(QString::number(cycles)));
    QCOMPARE(cycleFigure(scrape.body, "_bucket{le=\"5\"} "), cycles);
    QVERIFY(program.stopWith(SIGTERM));
}

QTEST_GUILESS_MAIN(TestPrometheus)
#include "tst_prometheus.moc"
