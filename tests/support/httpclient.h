#pragma once

// A plain HTTP/1.1 client for the tests and the benchmark of the monitoring endpoint: a
// request, the reply read whole (by its Content-Length) or until the server
// closes the connection.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace pq::test {

struct HttpReply {
    bool connected = false;
    bool closedByServer = false; // the connection ended before a whole reply, or after one
    int status = 0;              // 0: no status line came
    QByteArray head;             // status line and header fields
    QByteArray body;
    bool whole() const { return status != 0 && !head.isEmpty(); }
};

// Reads from `socket` until a whole reply or the end of the connection, for at most `ms`.
inline HttpReply readReply(QTcpSocket& socket, int ms = 30000) {
    HttpReply reply;
    reply.connected = true;
    QByteArray data;
    const QDeadlineTimer deadline(ms);
    qsizetype length = -1;
    while (!deadline.hasExpired()) {
        data += socket.readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end >= 0 && length < 0) {
            reply.head = data.left(end);
            reply.status = data.mid(9, 3).toInt();
            length = 0;
            for (const QByteArray& line : reply.head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
        }
        if (length >= 0 && data.size() >= data.indexOf("\r\n\r\n") + 4 + length) {
            reply.body = data.mid(data.indexOf("\r\n\r\n") + 4, length);
            return reply;
        }
        if (socket.state() != QAbstractSocket::ConnectedState) {
            data += socket.readAll();
            reply.closedByServer = true;
            if (reply.head.isEmpty() && data.startsWith("HTTP/1.1 ")) {
                reply.status = data.mid(9, 3).toInt();
                reply.head = data.left(data.indexOf("\r\n\r\n"));
            }
            return reply;
        }
        socket.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(200, deadline.remainingTime()))));
    }
    return reply;
}

// A port on the loopback address that nothing listens on now; 0 when none can be had.
inline quint16 freeLoopbackPort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

inline bool connectTo(QTcpSocket& socket, quint16 port,
                      const QHostAddress& address = QHostAddress::LocalHost) {
    socket.connectToHost(address, port);
    return socket.waitForConnected(30000);
}

// One request on a new connection.
inline HttpReply exchange(quint16 port, const QByteArray& request,
                          const QHostAddress& address = QHostAddress::LocalHost) {
    QTcpSocket socket;
    if (!connectTo(socket, port, address))
        return {};
    socket.write(request);
    socket.flush();
    return readReply(socket);
}

inline QByteArray getRequest(const QByteArray& path, const QByteArray& method = "GET") {
    return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";
}

} // namespace pq::test
