#pragma once

// The operating system's word on who is at the other end of a local socket.

#include <QString>
#include <QtGlobal>

#include <optional>
#include <sys/types.h>

namespace pq::remote {

// The effective user of the process at the other end of the connected local socket `fd`
// (as it was when it connected or listened); nothing, with `error` set, when it cannot be
// told.
std::optional<uid_t> peerUser(qintptr fd, QString* error);

} // namespace pq::remote
