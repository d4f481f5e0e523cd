#pragma once

#include "platform/errors.h"

#include <QObject>
#include <QString>

#include <exception>
#include <functional>

namespace pq {

// Where errors that escape an event handler go: the window's hook once it is
// created, the toolkit-style error box before.
using ErrorHook = std::function<void(QObject* sender, const QString& message)>;
void setErrorHook(ErrorHook hook);
void reportEscapedError(QObject* sender, const QString& message);

// Runs one handler; no exception ever crosses into the toolkit's event dispatch.
template <typename Handler> void guarded(QObject* sender, Handler&& handler) noexcept {
    try {
        handler();
    } catch (const Error& e) {
        reportEscapedError(sender, e.message());
    } catch (const std::exception& e) {
        reportEscapedError(sender, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        reportEscapedError(sender, QStringLiteral("Unknown error"));
    }
}

} // namespace pq
