/*
 * Attaches a window to the running copy's local socket, accepts the peer only when its user id
 * equals this process's, and turns the bytes that arrive into updates. Bytes go from the socket
 * into m_reader; each complete line is then decoded and emitted as an update or a problem.
 * m_socket tells whether an attachment exists: it is set only after the user check and cleared
 * before disconnected() is emitted, so receivers may detach in the middle of a read.
 */
#include "remote/channel.h"
#include "remote/peer.h"

#include <QLocalSocket>
#include <QMetaObject>

#include <unistd.h>

namespace pq::remote {

ControlClient::ControlClient(QObject* parent) : QObject(parent) {}

ControlClient::~ControlClient() {
    disconnectFromCopy();
}

bool ControlClient::connectTo(const QString& dataFolder, int timeoutMs, QString* error) {
    disconnectFromCopy();
    const QString path = socketPathFor(dataFolder, error);
    if (path.isEmpty())
        return false;
    auto* socket = new QLocalSocket(this);
    // Until the user check passes, the socket is not in m_socket and has no slots connected, so it
    // can be deleted at once.
    const auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        socket->abort();
        delete socket;
        return false;
    };
    socket->connectToServer(path);
    if (!socket->waitForConnected(timeoutMs))
        return fail(QStringLiteral("No running copy answers at \"%1\": %2")
                        .arg(path, socket->errorString()));
    QString why;
    const std::optional<uid_t> user = peerUser(socket->socketDescriptor(), &why);
    if (!user)
        return fail(why);
    if (*user != ::geteuid())
        return fail(QStringLiteral("The copy at \"%1\" runs as user %2, not as this user (%3)")
                        .arg(path)
                        .arg(*user)
                        .arg(::geteuid()));

    m_socket = socket;
    // Half a line left from an earlier connection would otherwise be joined to the first line of
    // this one.
    m_reader = LineReader(MaxUpdateBytes);
    connect(socket, &QLocalSocket::readyRead, this, &ControlClient::readUpdates);
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        if (socket != m_socket)
            return;
        // Updates that came just before the close are still buffered in the socket; they go out
        // before disconnected().
        readUpdates();
        if (socket != m_socket)
            return;
        socket->disconnect(this);
        socket->deleteLater();
        m_socket = nullptr;
        emit disconnected();
    });
    // What came with the connection is handed over once the caller is back in its loop.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &ControlClient::readUpdates, Qt::QueuedConnection);
    return true;
}

bool ControlClient::isConnected() const {
    return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

void ControlClient::send(const Request& request) {
    if (isConnected())
        m_socket->write(encode(request) + '\n');
}

void ControlClient::disconnectFromCopy() {
    if (!m_socket)
        return;
    // Clearing m_socket and cutting the connections before abort() keeps a detach asked for here
    // from emitting disconnected().
    QLocalSocket* socket = std::exchange(m_socket, nullptr);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void ControlClient::readUpdates() {
    if (!m_socket)
        return;
    m_reader.feed(m_socket->readAll());
    // A receiver may disconnect: then the rest is not handed over.
    while (m_socket) {
        std::optional<LineReader::Line> line = m_reader.next();
        if (!line)
            return;
        if (line->tooLong) {
            emit problem(
                QStringLiteral("An update longer than %1 bytes was dropped").arg(MaxUpdateBytes));
            continue;
        }
        QString reason;
        if (std::optional<QJsonObject> update = decodeUpdate(line->text, &reason))
            emit updateReceived(*update);
        else
            emit problem(QStringLiteral("An update was dropped: %1").arg(reason));
    }
}

} // namespace pq::remote
