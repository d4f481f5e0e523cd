#pragma once

// The channel between the copy that runs a data folder's automatic run and the windows
// attached to it: a local stream socket that only the same user can reach. Messages are
// JSON objects, one per line (compact JSON holds no raw line break). The running copy never
// waits on a window: what it sends is dropped or replaced while a window does not read.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <deque>
#include <optional>
#include <variant>

class QLocalServer;
class QLocalSocket;

namespace pq::remote {

// The longest line a window may send, and the longest the running copy sends (its state and
// its site list: 255 records of 2064 bytes in base64 fit with room to spare).
inline constexpr qsizetype MaxRequestBytes = 64 * 1024;
inline constexpr qsizetype MaxUpdateBytes = 4 * 1024 * 1024;

// Where the running copy of `dataFolder` (ending with '/') listens: "pQuellisardo.sock" in
// that folder when the path fits a socket address, otherwise a name made from the folder in
// a folder of this user's own (made with mode 0700 and checked to be ours). Empty, with
// `error` set, when that folder is not ours or the name still does not fit.
QString socketPathFor(const QString& dataFolder, QString* error = nullptr);

// The longest socket path QLocalServer and QLocalSocket take: sun_path less its NUL and
// one byte more, which Qt keeps back.
inline constexpr qsizetype MaxSocketPathBytes = 106;

// Splits a byte stream into lines of at most `maxLine` bytes (the line break not counted).
// A longer line is skipped up to its line break without being kept, and reported once.
class LineReader {
public:
    explicit LineReader(qsizetype maxLine) : m_max(maxLine) {}
    struct Line {
        QByteArray text; // without the line break; empty when `tooLong`
        bool tooLong = false;
    };
    void feed(QByteArrayView bytes);
    // The next complete line, in order.
    std::optional<Line> next();
    // Bytes of the unfinished line kept so far: never more than `maxLine`.
    qsizetype buffered() const { return m_partial.size(); }

private:
    qsizetype m_max;
    QByteArray m_partial;
    bool m_skipping = false;
    std::deque<Line> m_lines;
};

// What a window may ask of the running copy.
struct ConvertSite { // "변환" for the site in `slot`, named `name` there
    int slot = -1;
    QString name;
    friend bool operator==(const ConvertSite&, const ConvertSite&) = default;
};
struct SetRunning { // the run button: the automatic run on or off
    bool on = true;
    friend bool operator==(const SetRunning&, const SetRunning&) = default;
};
struct ReloadSettings { // Setting.dat was saved: read it anew between two cycles
    friend bool operator==(const ReloadSettings&, const ReloadSettings&) = default;
};
using Request = std::variant<ConvertSite, SetRunning, ReloadSettings>;

// A request as one line (no line break).
QByteArray encode(const Request& request);
// Reads one line sent by a window. Every field is checked: type, presence, range
// (slot 0..254, a name of at most 255 characters). On failure answers nothing and sets
// `problem` to a short English reason ("not JSON", "unknown type \"x\"", ...).
std::optional<Request> decodeRequest(QByteArrayView line, QString* problem);

// An update of the running copy as one line, and back: any JSON object with a string
// field "type". Its content is the caller's.
QByteArray encodeUpdate(const QJsonObject& update);
std::optional<QJsonObject> decodeUpdate(QByteArrayView line, QString* problem);

// The running copy's end: listens at socketPathFor(dataFolder), accepts only peers of this
// process's user (SO_PEERCRED), reads their requests and sends them updates.
class ControlServer : public QObject {
    Q_OBJECT

public:
    explicit ControlServer(QObject* parent = nullptr);
    ~ControlServer() override;

    // Replaces a stale socket file (the caller holds the folder's lock, so none is live).
    bool listen(const QString& dataFolder, QString* error);
    QString path() const;
    int windowCount() const;

    // Sends `line` (from encodeUpdate) to every window. A window whose last update has not
    // been taken by its socket yet gets only the newest one when it reads again: nothing
    // queues up behind a window that does not read.
    void broadcast(const QByteArray& line);
    // The same for one window (`id` from windowAttached).
    void sendTo(quint64 id, const QByteArray& line);

    // What waits in this process for the windows: unwritten socket bytes plus the pending
    // line of each. Stays within two updates per window however many are sent.
    qint64 pendingBytes() const;

    // A window that sent this many malformed messages is disconnected.
    static constexpr int MaxBadMessages = 256;
    // Windows served at once; one more is closed at once (and told once while the count
    // stays at the cap), so that connections cannot take the copy's memory.
    static constexpr int MaxWindows = 16;

signals:
    void windowAttached(quint64 id);
    void windowDetached(quint64 id);
    void requestReceived(quint64 id, const pq::remote::Request& request);
    // A message that was dropped (malformed, oversized, unknown) or a peer refused, in
    // words for the log. Only the first of a window connection is told; later ones are
    // counted and told in one more line when the connection ends.
    void problem(const QString& text);

private:
    struct Window;
    void accept();
    void readFrom(quint64 id);
    void flush(quint64 id);
    void drop(quint64 id);
    void queue(Window& window, const QByteArray& line);
    QLocalServer* m_server = nullptr;
    QHash<quint64, Window*> m_windows;
    quint64 m_nextId = 1;
    bool m_atCap = false; // a window was refused since the count last fell below the cap
};

// A window's end: connects to the running copy of a data folder, checks that the copy runs
// as this user, sends requests and hands over its updates.
class ControlClient : public QObject {
    Q_OBJECT

public:
    explicit ControlClient(QObject* parent = nullptr);
    ~ControlClient() override;

    // Tries once, waiting at most `timeoutMs` for the connection; false with `error` set
    // when there is no running copy to attach to, or it is not this user's.
    bool connectTo(const QString& dataFolder, int timeoutMs, QString* error);
    bool isConnected() const;
    void send(const Request& request);
    void disconnectFromCopy();

signals:
    void updateReceived(const QJsonObject& update);
    void disconnected();
    void problem(const QString& text);

private:
    void readUpdates();
    QLocalSocket* m_socket = nullptr;
    LineReader m_reader{MaxUpdateBytes};
};

} // namespace pq::remote
