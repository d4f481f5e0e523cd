#include "metricsserver.h"

#include <QElapsedTimer>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

namespace pq {

namespace {

const QByteArray Refusal = "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                           "Content-Length: 0\r\nConnection: close\r\n\r\n";

// Watches one connection for the HTTP server, which in this version of the toolkit bounds
// neither a request's size nor the time it takes to arrive. Connected to the socket before
// the server is, so it sees each piece of a request before the server reads it.
class ConnectionGuard : public QObject {
public:
    ConnectionGuard(QTcpSocket* socket, int requestMs, int idleMs)
        : QObject(socket), m_socket(socket), m_requestMs(requestMs), m_idleMs(idleMs) {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { timeUp(); });
        connect(socket, &QTcpSocket::readyRead, this, [this] { bytesCame(); });
        // The socket's buffer may hold a little more than one request: past that it stops
        // reading, and the request is refused below or runs out of time.
        socket->setReadBufferSize(2 * MetricsServer::MaxRequestBytes);
        m_timer.start(m_requestMs);
    }

private:
    void bytesCame() {
        // The server keeps a request's bytes in a transaction of the socket until the request
        // is whole and reads every byte that came: without one, a new request starts here.
        if (!m_socket->isTransactionStarted()) {
            m_received = 0;
            m_timer.start(m_requestMs);
        }
        m_spoke = true;
        m_received += m_socket->bytesAvailable();
        m_sinceLastByte.start();
        if (m_received > MetricsServer::MaxRequestBytes)
            refuse();
    }

    void refuse() {
        // The server's own reader never sees this request.
        disconnect(m_socket, &QTcpSocket::readyRead, nullptr, nullptr);
        m_timer.stop();
        m_socket->write(Refusal);
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            QTimer::singleShot(m_requestMs, m_socket, [socket = m_socket] { close(socket); });
    }

    void timeUp() {
        // Half a request, or nothing at all since the connection opened.
        if (m_socket->isTransactionStarted() || !m_spoke) {
            close(m_socket);
            return;
        }
        const qint64 left = m_idleMs - m_sinceLastByte.elapsed();
        if (left <= 0)
            close(m_socket);
        else
            m_timer.start(int(left));
    }

    static void close(QTcpSocket* socket) {
        socket->abort();
        socket->deleteLater();
    }

    QTcpSocket* m_socket;
    int m_requestMs;
    int m_idleMs;
    QTimer m_timer;
    QElapsedTimer m_sinceLastByte;
    qint64 m_received = 0;
    bool m_spoke = false;
};

// Hands the HTTP server at most MaxConnections connections at a time, each under a guard.
class GuardedTcpServer : public QTcpServer {
public:
    GuardedTcpServer(int requestMs, int idleMs) : m_requestMs(requestMs), m_idleMs(idleMs) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        if (m_open >= MetricsServer::MaxConnections) {
            ::close(int(descriptor));
            return;
        }
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        ++m_open;
        connect(socket, &QObject::destroyed, this, [this] { --m_open; });
        new ConnectionGuard(socket, m_requestMs, m_idleMs);
        addPendingConnection(socket);
    }

private:
    int m_requestMs;
    int m_idleMs;
    int m_open = 0;
};

} // namespace

MetricsServer::MetricsServer(ProgramFacts program) : m_program(std::move(program)) {
    m_thread.setObjectName(QStringLiteral("metrics"));
}

MetricsServer::~MetricsServer() {
    if (m_home)
        QMetaObject::invokeMethod(
            m_home, [this] { delete m_home; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void MetricsServer::setTimesForTesting(int requestMs, int idleMs) {
    m_requestMs = requestMs;
    m_idleMs = idleMs;
}

bool MetricsServer::listen(const QHostAddress& address, quint16 port, QString* error) {
    if (m_home) {
        if (error)
            *error = QStringLiteral("already listening");
        return false;
    }
    m_thread.start();
    auto* home = new QObject;
    home->moveToThread(&m_thread);
    bool ok = false;
    QString failure;
    QMetaObject::invokeMethod(
        home,
        [&] {
            auto* http = new QHttpServer(home);
            http->route(QStringLiteral("/metrics"), [this](const QHttpServerRequest& request) {
                if (request.method() != QHttpServerRequest::Method::Get) {
                    QHttpServerResponse refused(QHttpServerResponse::StatusCode::MethodNotAllowed);
                    refused.setHeader("Allow", "GET");
                    return refused;
                }
                return QHttpServerResponse(ExpositionContentType, currentText());
            });
            auto* tcp = new GuardedTcpServer(m_requestMs, m_idleMs);
            if (!tcp->listen(address, port)) {
                failure = tcp->errorString();
                delete tcp;
                return;
            }
            m_port = tcp->serverPort();
            http->bind(tcp);
            ok = true;
        },
        Qt::BlockingQueuedConnection);
    if (!ok) {
        QMetaObject::invokeMethod(
            home, [home] { delete home; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        if (error)
            *error = failure;
        return false;
    }
    m_home = home;
    return true;
}

void MetricsServer::publish(RunFigures figures) {
    auto next = std::make_shared<const RunFigures>(std::move(figures));
    // The old figures go with `next`, after the lock is given back.
    const QMutexLocker locker(&m_lock);
    m_figures.swap(next);
}

QByteArray MetricsServer::currentText() {
    std::shared_ptr<const RunFigures> figures;
    {
        QMutexLocker locker(&m_lock);
        figures = m_figures;
    }
    QMutexLocker render(&m_renderLock);
    if (m_text.isEmpty() || figures != m_rendered) {
        static const RunFigures none;
        m_text = exposition(figures ? *figures : none, m_program);
        m_rendered = std::move(figures);
    }
    return m_text;
}

} // namespace pq
