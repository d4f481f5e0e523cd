/*
 * Carries signals into Qt's event loop through a pipe: the handler writes the signal's number as
 * one byte, the notifier wakes on the read end, and readSignal() emits the matching Qt signal.
 */
#include "stopsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace pq {

namespace {

constexpr int Handled[] = {SIGTERM, SIGINT, SIGHUP};

// The handler may only do what is safe in a signal handler: write one byte to a pipe
// that the event loop watches.
int pipeFds[2] = {-1, -1};

void onSignal(int number) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

void setHandler(int number, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(number, &action, nullptr);
}

} // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    // Non-blocking at both ends: a full pipe cannot hang the handler, and an empty one ends
    // readSignal()'s loop.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        return; // the default actions stay
    }
    m_notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readSignal);
    // Handlers come last, once the pipe they write to exists.
    for (const int number : Handled)
        setHandler(number, onSignal);
}

StopSignals::~StopSignals() {
    if (pipeFds[0] < 0)
        return;
    // Handlers go before the pipe closes, or a late signal would write to a closed or reused
    // descriptor.
    for (const int number : Handled)
        setHandler(number, SIG_DFL);
    delete m_notifier;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void StopSignals::readSignal() {
    char byte = 0;
    while (::read(pipeFds[0], &byte, 1) == 1) {
        if (int(byte) == SIGHUP)
            emit reloadRequested();
        else
            emit stopRequested(int(byte));
    }
}

} // namespace pq
