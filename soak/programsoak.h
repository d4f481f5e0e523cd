#pragma once

namespace pq::soak {

// The soak of the program itself, black-box: the real executable, copied into a folder of
// its own with a crafted settings file, converts the sources that logger processes keep
// writing, in one of four settings:
//  - nolock: one copy runs throughout; the loggers take no lock;
//  - kill:   the copy is killed with SIGKILL at random moments and started again;
//  - copies: two copies run from the same folder while batches are put into place;
//  - live:   one copy runs throughout; loggers that hold their file open for the whole run
//            (on a site that keeps its source and on one that deletes it) beside those
//            that take no lock. Each line's way from its write to result file 1 is timed,
//            and the setting fails when a target is missed (p99 delay, share of a held
//            file's lines delivered while it is held);
//  - rotate: as live, with loggers whose file is renamed away every 2-4 s, written on for
//            a moment, and opened anew under the name (kept and deleting sites);
//  - rsyslog: the real rsyslogd writes the sources, fed by `logger` through a socket of its
//            own, and the real logrotate rotates them every 5 s (create, then SIGHUP).
// Afterwards one copy runs until every source is converted, and every result file is
// checked line by line against the loggers' ledgers.
//
//   pq_soak --mode nolock,kill,copies,live,rotate,rsyslog [--program PATH] [--seconds S] [--sites
//   N]
//           [--kills K] [--kill-after MIN-MAX] [--writers KIND,...] [--batch MIN-MAX]
//           [--drain S] [--seed N] [--folder F] [--results F] [--other-user]
//
// --results puts the result files in a folder of their own (under it, one per setting), for
// example on a file system that keeps no notes on files. --other-user runs the program as
// another user than the loggers (pqsoak, added when missing), so it can take no lease.
//
// Answers 0 when every fed line is once in both result files of its site (and, live, every
// target is met), 1 otherwise, 2 when the run could not be set up, 77 when --other-user
// cannot be had (not root).
int programSoakMain(int argc, char** argv);

} // namespace pq::soak
