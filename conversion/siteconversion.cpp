#include "siteconversion.h"

#include "columncut.h"
#include "intreader.h"
#include "platform/errors.h"
#include "platform/fileio.h"
#include "sites/sitetable.h"

#include <optional>

namespace pq {

void convertSite(const InfoSet& slot, ConversionHost& host, SourcePath path) {
    const QString sourcePath = FieldToText(slot.ChangFile);
    if (sourcePath.isEmpty() || !fileExists(sourcePath))
        return;

    host.clearViews();
    // Held open, with its shared lock, until the end: the file deleted is the file read.
    std::optional<SourceFile> opened;
    try {
        opened.emplace(sourcePath, path);
    } catch (const SourceRefused& refused) {
        // Not read at all, so nothing is lost: say why and go on with the next site.
        host.logFailure(refused.message());
        return;
    }
    SourceFile& source = *opened;
    host.showSource(source.lines());

    const qint32 sensorCount = readIntegerOr(FieldToText(slot.SensorCount), 1);
    const qint32 sensorStart = readIntegerOr(FieldToText(slot.SensorStart), 0);
    CutOutcome cut = cutLines(*source.lines(), sensorStart, sensorCount);
    host.showResult(std::make_shared<const LineStore>(std::move(cut.result)));
    if (cut.failedLine >= 0)
        throw ListIndexError(cut.missingField); // nothing written, nothing deleted

    const bool saved1 = host.FileSave(FieldToText(slot.SaveFile1));
    const bool saved2 = host.FileSave(FieldToText(slot.SaveFile2));
    // The lines must be safe in at least one result file before their source goes.
    if (slot.DelStaut != 0 && (saved1 || saved2)) {
        if (const int rc = source.deleteIfUnchanged(); rc != 0)
            host.logFailure(
                QStringLiteral("Cannot delete file \"%1\". %2").arg(sourcePath, systemMessage(rc)));
    }
}

} // namespace pq
