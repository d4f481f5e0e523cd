#include "support/httpclient.h"

#include "metrics/metricsserver.h"

#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

using namespace pq;
using namespace pq::test;

namespace {

const ProgramFacts Program{"2.3", 1'700'000'000'000};

RunFigures figuresWith(const QString& name, qint64 lines) {
    RunFigures figures;
    RunFigures::Site site;
    site.name = name;
    site.linesDelivered = lines;
    figures.sites.push_back(site);
    return figures;
}

// A server on 127.0.0.1, any free port.
std::unique_ptr<MetricsServer> startedServer(int requestMs = MetricsServer::RequestMs,
                                             int idleMs = MetricsServer::IdleMs) {
    auto server = std::make_unique<MetricsServer>(Program);
    server->setTimesForTesting(requestMs, idleMs);
    QString error;
    if (!server->listen(QHostAddress::LocalHost, 0, &error)) {
        qWarning("cannot listen: %s", qPrintable(error));
        return nullptr;
    }
    return server;
}

// The server answers a plain scrape again: nothing before left it stuck or full.
bool stillServes(MetricsServer& server) {
    const HttpReply reply = exchange(server.port(), getRequest("/metrics"));
    return reply.status == 200 && reply.body == server.currentText();
}

} // namespace

class TestMetricsServer : public QObject {
    Q_OBJECT

private slots:
    void scrapeAnswersTheLastPublishedFigures();
    void otherRequestsAreRefused_data();
    void otherRequestsAreRefused();
    void oversizedRequestIsRefused_data();
    void oversizedRequestIsRefused();
    void halfSentRequestIsClosedInTime_data();
    void halfSentRequestIsClosedInTime();
    void silentConnectionIsClosedAfterItsIdleTime();
    void connectionsAreCapped();
    void onlyTheGivenAddressIsBound();
    void aTakenPortIsReported();
};

void TestMetricsServer::scrapeAnswersTheLastPublishedFigures() {
    const auto server = startedServer();
    QVERIFY(server);
    HttpReply reply = exchange(server->port(), getRequest("/metrics"));
    QCOMPARE(reply.status, 200);
    QVERIFY2(
        reply.head.toLower().contains("content-type: text/plain; version=0.0.4; charset=utf-8"),
        reply.head.constData());
    QCOMPARE(reply.body, exposition(RunFigures{}, Program));

    server->publish(figuresWith(QStringLiteral("현장"), 41));
    reply = exchange(server->port(), getRequest("/metrics"));
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, exposition(figuresWith(QStringLiteral("현장"), 41), Program));

    // Keep-alive: a second scrape on the same connection gets the newer figures.
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server->port()));
    socket.write(getRequest("/metrics"));
    QCOMPARE(readReply(socket).status, 200);
    server->publish(figuresWith(QStringLiteral("현장"), 42));
    socket.write(getRequest("/metrics"));
    reply = readReply(socket);
    QCOMPARE(reply.status, 200);
    QVERIFY2(reply.body.contains("\",slot=\"0\"} 42\n"), reply.body.constData());
}

void TestMetricsServer::otherRequestsAreRefused_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::newRow("POST /metrics") << getRequest("/metrics", "POST") << 405;
    QTest::newRow("PUT /metrics") << getRequest("/metrics", "PUT") << 405;
    QTest::newRow("DELETE /metrics") << getRequest("/metrics", "DELETE") << 405;
    QTest::newRow("OPTIONS /metrics") << getRequest("/metrics", "OPTIONS") << 405;
    QTest::newRow("GET /") << getRequest("/") << 404;
    QTest::newRow("GET /metrics/x") << getRequest("/metrics/x") << 404;
    QTest::newRow("GET /metricsx") << getRequest("/metricsx") << 404;
    QTest::newRow("GET /other") << getRequest("/other") << 404;
    QTest::newRow("POST /other") << getRequest("/other", "POST") << 404;
}

void TestMetricsServer::otherRequestsAreRefused() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    const auto server = startedServer();
    QVERIFY(server);
    server->publish(figuresWith(QStringLiteral("secret"), 1));
    const HttpReply reply = exchange(server->port(), request);
    QCOMPARE(reply.status, status);
    QVERIFY(!reply.body.contains("pquellisardo_"));
    if (status == 405)
        QVERIFY2(reply.head.contains("Allow: GET"), reply.head.constData());
    QVERIFY(stillServes(*server));
}

void TestMetricsServer::oversizedRequestIsRefused_data() {
    QTest::addColumn<QByteArray>("request");
    const QByteArray start = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    QTest::newRow("one long header field")
        << start + "X-Long: " + QByteArray(64 * 1024, 'a') + "\r\n\r\n";
    QByteArray many = start;
    for (int i = 0; i < 400; ++i)
        many += "X-Field-" + QByteArray::number(i) + ": " + QByteArray(40, 'b') + "\r\n";
    QTest::newRow("many header fields") << many + "\r\n";
    QTest::newRow("a long request line")
        << "GET /metrics?" + QByteArray(32 * 1024, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    QTest::newRow("a request line without end") << "GET /" + QByteArray(1024 * 1024, 'p');
    QTest::newRow("a large body")
        << "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" +
               QByteArray(200000, 'c');
    QTest::newRow("a body announced, partly sent")
        << "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
               QByteArray(20000, 'c');
}

// Refused as soon as the request grows past the limit, never held: with 431 when the client
// still reads, or a closed connection; the server goes on serving. The request time is made
// long here, so that only the refusal can close the connection within the wait.
void TestMetricsServer::oversizedRequestIsRefused() {
    QFETCH(QByteArray, request);
    const auto server = startedServer(/*requestMs*/ 3600 * 1000);
    QVERIFY(server);
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server->port()));
    socket.write(request);
    const HttpReply reply = readReply(socket);
    QVERIFY2(reply.status == 0 || reply.status == 431, reply.head.constData());
    QVERIFY(reply.body.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 30000);
    QVERIFY(stillServes(*server));
}

void TestMetricsServer::halfSentRequestIsClosedInTime_data() {
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("half a request line") << QByteArray("GET /met");
    QTest::newRow("headers without their end")
        << QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\n");
    QTest::newRow("a body that stops")
        << QByteArray("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
}

// A client that sends part of a request and waits loses its connection once the request time
// is up; meanwhile others are served. (The request time is short here; 10 s in the program.)
void TestMetricsServer::halfSentRequestIsClosedInTime() {
    QFETCH(QByteArray, sent);
    const auto server = startedServer(/*requestMs*/ 1500, /*idleMs*/ 60000);
    QVERIFY(server);
    QTcpSocket stalled;
    QVERIFY(connectTo(stalled, server->port()));
    stalled.write(sent);
    stalled.flush();
    QVERIFY(stillServes(*server));
    QTRY_VERIFY_WITH_TIMEOUT(stalled.state() == QAbstractSocket::UnconnectedState, 30000);
    QCOMPARE(stalled.readAll(), QByteArray()); // no answer to half a request
    QVERIFY(stillServes(*server));
}

// A kept connection that asks nothing more is closed once the idle time is up, so that idle
// clients cannot keep the places of others for good (2 s here; 2 minutes in the program).
// That a kept connection serves a second scrape is shown above.
void TestMetricsServer::silentConnectionIsClosedAfterItsIdleTime() {
    const auto server = startedServer(/*requestMs*/ 1000, /*idleMs*/ 2000);
    QVERIFY(server);
    QTcpSocket kept;
    QVERIFY(connectTo(kept, server->port()));
    kept.write(getRequest("/metrics"));
    QCOMPARE(readReply(kept).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(kept.state() == QAbstractSocket::UnconnectedState, 30000);
    QVERIFY(stillServes(*server));
}

// Past MaxConnections at once, a connection is closed unanswered; the ones accepted are served,
// and once they go, new ones are served again.
void TestMetricsServer::connectionsAreCapped() {
    const auto server = startedServer();
    QVERIFY(server);
    constexpr int Clients = MetricsServer::MaxConnections + 24;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, server->port());
    }
    for (auto& client : clients) {
        QVERIFY(client->waitForConnected(30000) ||
                client->state() == QAbstractSocket::UnconnectedState);
        if (client->state() == QAbstractSocket::ConnectedState)
            client->write(getRequest("/metrics"));
    }
    int answered = 0;
    int closed = 0;
    for (auto& client : clients) {
        const HttpReply reply = readReply(*client);
        if (reply.status == 200)
            ++answered;
        else if (reply.closedByServer && reply.status == 0)
            ++closed;
    }
    QCOMPARE(answered, MetricsServer::MaxConnections);
    QCOMPARE(closed, Clients - MetricsServer::MaxConnections);
    clients.clear();
    // The server learns of the closed connections in its own time.
    QTRY_VERIFY_WITH_TIMEOUT(stillServes(*server), 30000);
}

// Bound to 127.0.0.1, the server is not reached through another address of this machine.
void TestMetricsServer::onlyTheGivenAddressIsBound() {
    const auto server = startedServer();
    QVERIFY(server);
    QTcpSocket other;
    other.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), server->port());
    QVERIFY(!other.waitForConnected(30000));
    QCOMPARE(other.error(), QAbstractSocket::ConnectionRefusedError);
    QVERIFY(stillServes(*server));
}

void TestMetricsServer::aTakenPortIsReported() {
    const auto first = startedServer();
    QVERIFY(first);
    MetricsServer second(Program);
    QString error;
    QVERIFY(!second.listen(QHostAddress::LocalHost, first->port(), &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(second.port(), quint16(0));
    QVERIFY(stillServes(*first));
}

QTEST_GUILESS_MAIN(TestMetricsServer)
#include "tst_metricsserver.moc"
