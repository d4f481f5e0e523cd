/*
 * Passes an error that escaped an event handler to the installed hook, or without one to a message
 * box or standard error.
 */
#include "guard.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace pq {

namespace {
ErrorHook& hook() {
    static ErrorHook installed;
    return installed;
}
} // namespace

void setErrorHook(ErrorHook h) {
    hook() = std::move(h);
}

void reportEscapedError(QObject* sender, const QString& message) {
    // guarded() is noexcept, so a throw from the hook or the box must end here; the message then
    // goes to stderr.
    try {
        if (hook()) {
            hook()(sender, message);
            return;
        }
        // Before the window installs its hook: the toolkit-style error box.
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QMessageBox::critical(nullptr, QCoreApplication::applicationName(), message);
            return;
        }
    } catch (...) {
    }
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

} // namespace pq
