#pragma once

#include <QIcon>
#include <QString>

namespace pq {

// Qt's own texts (the open-file dialog, the standard buttons) in Korean, from Qt's
// translation "qtbase_ko" in `folder` (Qt's translation folder when empty). False, and
// nothing changed, when that translation is not there. The program's own texts are not
// translated: they are shown exactly as written.
bool installQtTranslation(const QString& folder = QString());

// The program's icon, drawn as SVG in the resources.
QIcon programIcon();

// Everything the application needs before its window is created: Qt's Korean texts and
// the program icon for every window.
void prepareApplication();

} // namespace pq
