#pragma once

// What every window test sets up around itself: its own executable folder, a fresh site
// table, a fixed clock and empty dialog seams; all put back when the world goes.

#include "log/errorlog.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "sites/sitetable.h"
#include "ui/dialogs.h"

#include <QDateTime>
#include <QString>

namespace pq::test {

// The time every log line of a test carries.
inline QDateTime fixedNow() {
    return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
}

class TestWorld {
public:
    explicit TestWorld(const QString& exeFolder) {
        setExeFolderForTesting(exeFolder);
        resetSiteTableForTesting();
        setClockForTesting(fixedNow);
        boxes::clearAnswers();
        boxes::clearShown();
        filedialog::clearFileNames();
        LogMessage.clear();
    }
    ~TestWorld() {
        boxes::clearAnswers();
        filedialog::clearFileNames();
        setClockForTesting({});
        setExeFolderForTesting(QString());
    }
    TestWorld(const TestWorld&) = delete;
    TestWorld& operator=(const TestWorld&) = delete;
};

} // namespace pq::test
