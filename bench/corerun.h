#pragma once

#include "conversion/linestore.h"
#include "conversion/runstate.h"
#include "sites/infoset.h"

#include <memory>

namespace pq::bench {

class CoreHost;

// Converts sites through convertSite, as the window does, with a host that shows
// nothing: read, decode, split, cut, encode, append to both result files. Like the
// window's views, the host keeps the last conversion's lines until the next conversion
// clears them, so freeing them is part of the next measurement, as it is in the window.
class CoreRunner {
public:
    CoreRunner();
    ~CoreRunner();

    // One conversion of `slot`; milliseconds. Throws the conversion's errors and write
    // failures.
    double run(const InfoSet& slot);

private:
    std::unique_ptr<CoreHost> m_host;
    std::unique_ptr<RunState> m_run;
};

} // namespace pq::bench
