#include "log/errorlog.h"
#include "ui/appsetup.h"
#include "ui/guard.h"
#include "ui/mainwindow.h"
#include "ui/style.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

namespace {

// The backstop: handlers are guarded where they are connected, but nothing that
// escapes anywhere else may cross the event loop either.
class Application : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        bool handled = false;
        pq::guarded(receiver, [&] { handled = QApplication::notify(receiver, event); });
        return handled;
    }
};

// Without a display the automatic run still works: start on the offscreen platform.
void chooseOffscreenWithoutDisplay() {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fprintf(stderr, "pQuellisardo: no display found; running on the offscreen "
                             "platform (the automatic run works without a screen).\n");
    }
}

} // namespace

int main(int argc, char* argv[]) {
    chooseOffscreenWithoutDisplay();
    Application app(argc, argv);
    // The title is the application's name, not its display name, so window captions
    // stay exactly as given.
    QApplication::setApplicationName(QStringLiteral("Tavrenkolisk"));
    pq::prepareApplication();
    const QString styleName = QStringLiteral("Amethyst Kamri");
    if (!pq::selectStyle(styleName))
        QMessageBox::critical(nullptr, QApplication::applicationName(),
                              QStringLiteral("Style '%1' not found.").arg(styleName));

    int rc = 0;
    {
        pq::TFmMorvanta window;
        window.show();
        rc = app.exec();
    }
    pq::LogMessage.clear();
    return rc;
}
