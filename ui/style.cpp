#include "style.h"

#include <QApplication>
#include <QFile>
#include <QStyleFactory>

// The style sheets live in this library's resources; a static library needs them
// registered by hand.
static void registerStyleResources() {
    Q_INIT_RESOURCE(ui);
}

namespace pq {

namespace {
struct CarriedStyle {
    const char* name;
    const char* sheet; // resource path
};
constexpr CarriedStyle carried[] = {
    {"Amethyst Kamri", ":/styles/amethyst-kamri.qss"},
};
} // namespace

bool selectStyle(const QString& name) {
    registerStyleResources();
    for (const CarriedStyle& style : carried) {
        if (name != QLatin1String(style.name))
            continue;
        QFile file(QString::fromLatin1(style.sheet));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        // A style sheet over the same base style on every machine.
        if (QStyle* base = QStyleFactory::create(QStringLiteral("Fusion")))
            QApplication::setStyle(base);
        qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
        return true;
    }
    return false;
}

} // namespace pq
