#pragma once

namespace pq::soak {

// The soak of the program itself, black-box: the real executable, copied into a folder of
// its own with a crafted settings file, converts the sources that logger processes keep
// writing, in one of three settings:
//  - nolock: one copy runs throughout; the loggers take no lock;
//  - kill:   the copy is killed with SIGKILL at random moments and started again;
//  - copies: two copies run from the same folder while batches are put into place.
// Afterwards one copy runs until every source is converted, and every result file is
// checked line by line against the loggers' ledgers.
//
//   pq_soak --mode nolock,kill,copies [--program PATH] [--seconds S] [--sites N]
//           [--kills K] [--kill-after MIN-MAX] [--writers KIND,...] [--batch MIN-MAX]
//           [--drain S] [--seed N] [--folder F] [--results F]
//
// --results puts the result files in a folder of their own (under it, one per setting), for
// example on a file system that keeps no notes on files.
//
// Answers 0 when every fed line is once in both result files of its site, 1 otherwise,
// 2 when the run could not be set up.
int programSoakMain(int argc, char** argv);

} // namespace pq::soak
