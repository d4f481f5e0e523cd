#include "lease.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <signal.h>

namespace pq {

namespace {

std::atomic<bool> leasesDisabled{false};

// The kernel tells a lease holder that a writer waits with SIGIO, whose default action ends
// the process. The lease is given back right in the handler (fcntl may be called there), so
// a writer never waits on us longer than the signal takes; F_GETLEASE then answers F_UNLCK,
// which is how the conversion learns that the file is wanted and must not be deleted.
void onLeaseBreak(int, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code == POLL_MSG && info->si_fd >= 0) {
        const int saved = errno;
        ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
        errno = saved;
    }
}

bool handleLeaseBreaks() {
    static const bool handled = [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) != 0)
            return false;
        if (current.sa_handler != SIG_DFL && current.sa_sigaction != onLeaseBreak)
            return false; // someone else's handler: leave it, and take no leases
        struct sigaction action {};
        action.sa_sigaction = onLeaseBreak;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_SIGINFO;
        return ::sigaction(SIGIO, &action, nullptr) == 0;
    }();
    return handled;
}

} // namespace

Lease takeReadLease(int fd) {
    if (leasesDisabled.load(std::memory_order_relaxed))
        return Lease::Unavailable;
    // With F_SETSIG set, the signal tells which descriptor's lease is wanted.
    if (!handleLeaseBreaks() || ::fcntl(fd, F_SETSIG, SIGIO) != 0)
        return Lease::Unavailable;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return Lease::Held;
    // EAGAIN: open for writing somewhere (or a writer is waiting to break an older lease).
    return errno == EAGAIN || errno == EBUSY ? Lease::WriterPresent : Lease::Unavailable;
}

bool leaseBroken(int fd) {
    // Given back by the handler, or (between the break and the handler) pending: F_UNLCK.
    return ::fcntl(fd, F_GETLEASE) != F_RDLCK;
}

void releaseLease(int fd) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
}

void setLeasesDisabledForTesting(bool disabled) {
    leasesDisabled.store(disabled, std::memory_order_relaxed);
}

} // namespace pq
