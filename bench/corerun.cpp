/*
 * Times the conversion of one site without a window. CoreRunner keeps one CoreHost and one
 * RunState across its runs and hands both to convertSite, which calls back into the host to keep
 * lines and write results.
 */
#include "corerun.h"

#include "conversion/resultwriter.h"
#include "conversion/siteconversion.h"
#include "platform/paths.h"
#include "samples.h"

#include <stdexcept>

namespace pq::bench {

// Keeps the stores as the window's views do and writes as the window's FileSave does
// (appending, the window's default).
class CoreHost : public ConversionHost {
public:
    void clearViews() override {
        m_source.reset();
        m_result.reset();
    }
    void showSource(SharedLines lines) override { m_source = std::move(lines); }
    void showResult(SharedLines lines) override { m_result = std::move(lines); }
    bool FileSave(const QString& FName, const OutputBlock& block) override {
        // A missing name or block answers false without an exception, unlike a failed write, which
        // throws through logFailure.
        if (FName.isEmpty() || !block.lines)
            return false;
        QString failure;
        if (saveResultLines(FName, *block.lines, true, &failure, block.note))
            return true;
        logFailure(failure);
        return false;
    }
    void logFailure(const QString& message) override {
        throw std::runtime_error(message.toStdString());
    }

private:
    SharedLines m_source;
    SharedLines m_result;
};

CoreRunner::CoreRunner()
    : m_host(std::make_unique<CoreHost>()), m_run(std::make_unique<RunState>(exeFolder())) {}

// Defined here because CoreHost is incomplete in the header, and unique_ptr needs the full type to
// delete it.
CoreRunner::~CoreRunner() = default;

double CoreRunner::run(const InfoSet& slot) {
    return timeMs([&] { convertSite(slot, *m_host, *m_run); });
}

} // namespace pq::bench
