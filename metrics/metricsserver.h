#pragma once

#include "exposition.h"
#include "runfigures.h"

#include <QHostAddress>
#include <QMutex>
#include <QString>
#include <QThread>

#include <memory>

namespace pq {

// Serves GET /metrics (the run's figures in the text exposition format) on one address and
// port, from a thread of its own: a scrape reads the figures the last cycle published and
// never waits for a cycle, and a cycle only hands over its figures and never waits for a
// scrape, however slow or stalled a client is. Anything but GET /metrics is answered 404 (any
// other path) or 405 (another method). At most MaxConnections connections are served at a
// time; a further one is closed at once. A request longer than MaxRequestBytes is refused
// (431) and its connection closed; so is a connection that has not sent a whole request
// within the request time of its first byte (or of its opening), and one that sent nothing
// for the idle time after its last request.
class MetricsServer {
public:
    static constexpr int MaxConnections = 16;
    static constexpr qint64 MaxRequestBytes = 8192;
    static constexpr int RequestMs = 10000;
    static constexpr int IdleMs = 120000;

    explicit MetricsServer(ProgramFacts program);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Test seam: other request and idle times; before listen().
    void setTimesForTesting(int requestMs, int idleMs);

    // Binds `address` alone, port `port` (0: any free one), and serves from then on. False,
    // with `error` set, when it cannot be bound.
    bool listen(const QHostAddress& address, quint16 port, QString* error = nullptr);
    // The bound port; 0 while not listening.
    quint16 port() const { return m_port; }

    // The figures that scrapes answer from now on; any thread.
    void publish(RunFigures figures);
    // What a scrape answers now; any thread.
    QByteArray currentText();

private:
    ProgramFacts m_program;
    int m_requestMs = RequestMs;
    int m_idleMs = IdleMs;
    quint16 m_port = 0;

    QMutex m_lock; // the figures' pointer only: never held while anything else is done
    std::shared_ptr<const RunFigures> m_figures;
    // The text of m_rendered, made again once the figures changed.
    QMutex m_renderLock;
    std::shared_ptr<const RunFigures> m_rendered;
    QByteArray m_text;

    QThread m_thread;
    QObject* m_home = nullptr; // lives in m_thread; owns the HTTP server
};

} // namespace pq
