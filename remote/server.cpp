/*
 * Serves local windows over a socket: they send requests and receive updates, one per line.
 * listen() opens the socket, accept() admits connections of the same user and files each under a
 * fresh id, and readFrom() turns incoming bytes into requestReceived signals. broadcast() and
 * sendTo() go through queue(), and flush() sends what queue() held back. The handlers share
 * m_windows and carry the id, not the pointer, because drop() may have removed the window in the
 * meantime.
 */
#include "remote/channel.h"
#include "remote/peer.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>
#include <utility>

namespace pq::remote {

namespace {

// Enough for a few requests at once; a window that sends faster waits in its own socket
// instead of in this process's memory.
constexpr qint64 ReadBufferBytes = 4 * MaxRequestBytes;

} // namespace

// One attached window. The server owns both this and the socket, and frees them in drop() or in
// its destructor.
struct ControlServer::Window {
    QLocalSocket* socket = nullptr;
    LineReader reader{MaxRequestBytes};
    // The newest update that came while the socket still held an earlier one, line break
    // included; written once the socket has taken everything before it.
    QByteArray pending;
    // Messages that were too long or did not decode, over the whole life of the window; good
    // messages do not lower it.
    int bad = 0;
};

ControlServer::ControlServer(QObject* parent) : QObject(parent) {}

ControlServer::~ControlServer() {
    for (Window* window : std::as_const(m_windows)) {
        // The signals are cut first: abort() would otherwise emit disconnected and run drop(),
        // which takes entries out of m_windows during this loop.
        window->socket->disconnect(this);
        window->socket->abort();
        delete window->socket;
        delete window;
    }
    m_windows.clear();
    if (m_server)
        m_server->close(); // removes the socket file
}

bool ControlServer::listen(const QString& dataFolder, QString* error) {
    const QString path = socketPathFor(dataFolder, error);
    if (path.isEmpty())
        return false;
    delete m_server;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a process that crashed would make listen() fail with the address in
    // use.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path)) {
        if (error)
            *error = QStringLiteral("Cannot listen for windows at \"%1\": %2")
                         .arg(path, m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &ControlServer::accept);
    return true;
}

QString ControlServer::path() const {
    return m_server ? m_server->fullServerName() : QString();
}

int ControlServer::windowCount() const {
    return int(m_windows.size());
}

qint64 ControlServer::pendingBytes() const {
    qint64 total = 0;
    for (const Window* window : m_windows)
        total += window->socket->bytesToWrite() + window->pending.size();
    return total;
}

void ControlServer::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        QString error;
        const std::optional<uid_t> user = peerUser(socket->socketDescriptor(), &error);
        if (!user || *user != ::geteuid()) {
            socket->abort();
            socket->deleteLater();
            emit problem(user ? QStringLiteral("A window of user %1 was refused: only user %2 "
                                               "may attach")
                                    .arg(*user)
                                    .arg(::geteuid())
                              : QStringLiteral("A window was refused: %1").arg(error));
            continue;
        }
        if (m_windows.size() >= MaxWindows) {
            socket->abort();
            socket->deleteLater();
            // Reported once each time the limit is reached: m_atCap stays set, and further
            // refusals stay quiet, until drop() brings the count below MaxWindows.
            if (!std::exchange(m_atCap, true))
                emit problem(QStringLiteral("A window was refused: %1 windows are attached "
                                            "already")
                                 .arg(MaxWindows));
            continue;
        }
        const quint64 id = m_nextId++;
        socket->setReadBufferSize(ReadBufferBytes);
        auto* window = new Window;
        window->socket = socket;
        m_windows.insert(id, window);
        connect(socket, &QLocalSocket::readyRead, this, [this, id] { readFrom(id); });
        connect(socket, &QLocalSocket::bytesWritten, this, [this, id] { flush(id); });
        connect(socket, &QLocalSocket::disconnected, this, [this, id] {
            readFrom(id); // what it sent before it went still counts
            drop(id);
        });
        emit windowAttached(id);
        // Bytes that arrived before the handlers were connected gave no readyRead here, so they
        // are read by hand. The socket can still be asked if a receiver of windowAttached dropped
        // the window, as drop() only schedules its deletion.
        if (socket->bytesAvailable() > 0)
            readFrom(id);
        // Likewise, a disconnect that came before its handler was connected would leave the window
        // in the table.
        if (m_windows.contains(id) && socket->state() != QLocalSocket::ConnectedState)
            drop(id);
    }
}

void ControlServer::readFrom(quint64 id) {
    if (Window* window = m_windows.value(id))
        window->reader.feed(window->socket->readAll());
    // Looked up anew for every line: a receiver may have dropped the window.
    while (Window* window = m_windows.value(id)) {
        std::optional<LineReader::Line> line = window->reader.next();
        if (!line)
            return;
        QString reason;
        std::optional<Request> request;
        if (line->tooLong)
            reason = QStringLiteral("longer than %1 bytes").arg(MaxRequestBytes);
        else
            request = decodeRequest(line->text, &reason);
        if (request) {
            emit requestReceived(id, *request);
            continue;
        }
        const int bad = ++window->bad;
        // MaxBadMessages itself is still allowed; the next bad message ends the connection, and
        // lines left in the reader are lost with it.
        if (bad > MaxBadMessages) {
            drop(id);
            return;
        }
        // Only the first is reported at once, which keeps a faulty window from flooding the
        // receiver; drop() gives the total when there were more.
        if (bad == 1)
            emit problem(
                QStringLiteral("A message of window %1 was dropped: %2").arg(id).arg(reason));
    }
}

void ControlServer::drop(quint64 id) {
    // Taking the entry out first makes a nested or second call for the same id return at once, so
    // windowDetached comes once per window.
    Window* window = m_windows.take(id);
    if (!window)
        return;
    window->socket->disconnect(this);
    window->socket->abort();
    window->socket->deleteLater(); // may be the sender of the signal being handled
    const int bad = window->bad;
    delete window;
    if (bad > MaxBadMessages)
        emit problem(QStringLiteral("Window %1 was disconnected after %2 messages that were "
                                    "dropped")
                         .arg(id)
                         .arg(bad));
    else if (bad > 1)
        emit problem(
            QStringLiteral("Window %1 sent %2 messages that were dropped").arg(id).arg(bad));
    if (m_windows.size() < MaxWindows)
        m_atCap = false;
    emit windowDetached(id);
}

void ControlServer::broadcast(const QByteArray& line) {
    // A line break inside would reach the window as two messages.
    if (line.size() > MaxUpdateBytes || line.contains('\n')) {
        emit problem(line.size() > MaxUpdateBytes
                         ? QStringLiteral("An update of %1 bytes was not sent: windows take at "
                                          "most %2")
                               .arg(line.size())
                               .arg(MaxUpdateBytes)
                         : QStringLiteral("An update with a line break was not sent"));
        return;
    }
    const QByteArray framed = line + '\n';
    for (Window* window : std::as_const(m_windows))
        queue(*window, framed);
}

void ControlServer::sendTo(quint64 id, const QByteArray& line) {
    if (line.size() > MaxUpdateBytes || line.contains('\n')) {
        emit problem(QStringLiteral("An update for window %1 was not sent: it is not one line "
                                    "of at most %2 bytes")
                         .arg(id)
                         .arg(MaxUpdateBytes));
        return;
    }
    if (Window* window = m_windows.value(id))
        queue(*window, line + '\n');
}

void ControlServer::queue(Window& window, const QByteArray& framed) {
    // The socket writes without waiting; while it still holds something, the newest update
    // replaces the one that waits behind it, so a window that does not read costs two.
    if (window.socket->bytesToWrite() > 0) {
        window.pending = framed;
        return;
    }
    // An older update may still wait here when the socket has drained but flush() has not run yet;
    // left in place, it would be sent after this newer one.
    window.pending.clear();
    window.socket->write(framed);
}

void ControlServer::flush(quint64 id) {
    Window* window = m_windows.value(id);
    // bytesWritten also comes after part of the data, so the waiting update stays replaceable
    // until the socket has taken everything.
    if (!window || window->pending.isEmpty() || window->socket->bytesToWrite() > 0)
        return;
    window->socket->write(std::exchange(window->pending, {}));
}

} // namespace pq::remote
