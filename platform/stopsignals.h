#pragma once

#include <QObject>

class QSocketNotifier;

namespace pq {

// Turns SIGTERM and SIGINT into stopRequested(), delivered by the event loop between two
// events, so a service manager's stop (or Ctrl+C) ends the program the way a close
// request does instead of cutting it off inside a write. One instance at a time; the
// default actions come back when it goes.
class StopSignals : public QObject {
    Q_OBJECT

public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

signals:
    void stopRequested(int signalNumber);

private:
    void readSignal();
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace pq
