#pragma once

// Converting a site the way the window does, without a window: the result lines go to
// the result files (appended), every failure to the error log.

#include "conversion/resultwriter.h"
#include "conversion/siteconversion.h"
#include "log/errorlog.h"
#include "platform/errors.h"
#include "platform/paths.h"

namespace pq::test {

class ResultFileHost : public ConversionHost {
public:
    void clearViews() override { m_result.reset(); }
    void showSource(SharedLines) override {}
    void showResult(SharedLines lines) override { m_result = std::move(lines); }
    bool FileSave(const QString& FName, const OutputBlock& block) override {
        if (FName.isEmpty() || !block.lines)
            return false;
        QString failure;
        if (saveResultLines(FName, *block.lines, /*append*/ true, &failure, block.note))
            return true;
        logError(failure);
        return false;
    }
    void logFailure(const QString& message) override { logError(message); }

    // What the automatic run keeps between ticks, for the data folder of the moment.
    RunState run{exeFolder()};

private:
    SharedLines m_result;
};

// One conversion as a tick runs it: an error ends up as a log line.
inline void convertAndLog(const InfoSet& slot, ResultFileHost& host) {
    try {
        convertSite(slot, host, host.run, SourcePath::Auto, Trigger::Automatic);
    } catch (const Error& e) {
        logError(e.message());
    }
}

} // namespace pq::test
