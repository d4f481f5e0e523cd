#include "lease.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>

namespace pq {

namespace {

std::atomic<bool> leasesDisabled{false};

// The kernel tells a lease holder that a writer waits with SIGIO, whose default action ends
// the process. Nothing is to be done in the handler: the conversion asks F_GETLEASE before
// it deletes, and gives the lease back when it ends.
void onLeaseBreak(int) {}

void handleLeaseBreaks() {
    static const bool once = [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO)) {
            struct sigaction action {};
            action.sa_handler = onLeaseBreak;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            ::sigaction(SIGIO, &action, nullptr);
        }
        return true;
    }();
    (void)once;
}

} // namespace

Lease takeReadLease(int fd) {
    if (leasesDisabled.load(std::memory_order_relaxed))
        return Lease::Unavailable;
    handleLeaseBreaks();
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return Lease::Held;
    // EAGAIN: open for writing somewhere (or a writer is waiting to break an older lease).
    return errno == EAGAIN || errno == EBUSY ? Lease::WriterPresent : Lease::Unavailable;
}

bool leaseBroken(int fd) {
    // During a pending break the kernel answers the type the lease is going to: F_UNLCK.
    return ::fcntl(fd, F_GETLEASE) != F_RDLCK;
}

void releaseLease(int fd) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
}

void setLeasesDisabledForTesting(bool disabled) {
    leasesDisabled.store(disabled, std::memory_order_relaxed);
}

} // namespace pq
