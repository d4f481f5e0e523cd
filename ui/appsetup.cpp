/*
 * Loads Qt's Korean texts into the running application and sets its window icon, so the
 * application object has to exist before prepareApplication is called.
 */
#include "appsetup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

// Stays outside namespace pq because Q_INIT_RESOURCE does not work inside a namespace; the static
// makes it run once, whichever caller comes first.
static void registerIconResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(ui);
        return true;
    }();
    (void)registered;
}

namespace pq {

bool installQtTranslation(const QString& folder) {
    const QString where =
        folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_ko"), where) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

QIcon programIcon() {
    registerIconResources();
    return QIcon(QStringLiteral(":/icons/pquellisardo.svg"));
}

void prepareApplication() {
    installQtTranslation();
    QApplication::setWindowIcon(programIcon());
}

} // namespace pq
