#pragma once

#include <QObject>

class QSocketNotifier;

namespace pq {

// Turns SIGTERM and SIGINT into stopRequested(), delivered by the event loop between two
// events, so a service manager's stop (or Ctrl+C) ends the program the way a close
// request does instead of cutting it off inside a write. SIGHUP, the service manager's
// reload, becomes reloadRequested() the same way, so it lands between two cycles. One
// instance at a time; the default actions come back when it goes.
class StopSignals : public QObject {
    Q_OBJECT

public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

signals:
    void stopRequested(int signalNumber);
    void reloadRequested();

private:
    void readSignal();
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace pq
