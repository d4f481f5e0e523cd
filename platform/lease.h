#pragma once

// Read leases on source files. flock binds only programs that take it; a lease binds every
// process: the kernel refuses it while any process holds the file open for writing, and a
// writer that opens the file while we hold it waits (up to the system's lease-break time)
// until we let go, while the kernel tells us that it wants in.
namespace pq {

enum class Lease {
    Held,          // no process has the file open for writing, and none gets in until released
    WriterPresent, // some process holds the file open for writing
    Unavailable,   // no lease here: a file of another user, or a file system without leases
};

// Takes a read lease on `fd`, a descriptor opened read-only.
Lease takeReadLease(int fd);
// Whether a writer has asked for the file since the lease was taken (or the lease is gone).
bool leaseBroken(int fd);
// Gives the lease back; a waiting writer goes on.
void releaseLease(int fd);

// Test seam: with `disabled` set, every lease is Unavailable, as on a file system without
// leases.
void setLeasesDisabledForTesting(bool disabled);

} // namespace pq
