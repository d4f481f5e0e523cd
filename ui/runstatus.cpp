/*
 * Turns a RunStatus into the status bar's line, once as plain text and once as HTML. Both forms
 * take their parts from the same helper and put the settings warning first, so their wording can't
 * drift apart. Only the HTML form escapes the parts and folds line breaks; the plain one keeps an
 * error message as logged.
 */
#include "runstatus.h"

#include "platform/clock.h"

#include <QLocale>
#include <QStringList>

namespace pq {

namespace {

const QString Separator = QStringLiteral(" | ");

QString count(qint64 n) {
    // Grouped digits: a million lines reads at a glance.
    static const QLocale korean(QLocale::Korean, QLocale::SouthKorea);
    return korean.toString(n);
}

QString clockTime(const QDateTime& when) {
    const QTime t = when.time();
    const QChar sep = timeSeparator();
    const QLatin1Char zero('0');
    return QStringLiteral("%1%2%3%4%5")
        .arg(t.hour(), 2, 10, zero)
        .arg(sep)
        .arg(t.minute(), 2, 10, zero)
        .arg(sep)
        .arg(t.second(), 2, 10, zero);
}

QString settingsWarning(const RunStatus& s) {
    return QStringLiteral("설정 저장 실패: %1").arg(s.unsavedSettings);
}

// Everything after the settings warning.
QStringList runParts(const RunStatus& s) {
    QStringList parts;
    QString run = s.running ? QStringLiteral("자동실행 중") : QStringLiteral("자동실행 멈춤");
    // Before the first cycle or conversion, `when` and the counts mean nothing, so they are left
    // out.
    if (s.activity != RunStatus::Activity::None) {
        const QString what = s.activity == RunStatus::Activity::Cycle
                                 ? QStringLiteral("마지막 주기")
                                 : QStringLiteral("수동 변환");
        run += QStringLiteral(", %1 %2: 원본 %3개 변환, %4줄 추가")
                   .arg(what, clockTime(s.when), count(s.sources), count(s.lines));
    }
    parts << run;
    // Both values go into one arg() call: a "%1" inside the logged message is then kept as text,
    // not filled in.
    if (s.errors > 0)
        parts << QStringLiteral("오류 %1건, 최근: %2").arg(count(s.errors), s.newestError);
    return parts;
}

} // namespace

QString statusText(const RunStatus& s) {
    QStringList parts = runParts(s);
    if (!s.unsavedSettings.isEmpty())
        parts.prepend(settingsWarning(s));
    return parts.join(Separator);
}

QString statusRichText(const RunStatus& s) {
    QStringList parts;
    // Dropping CR and turning LF into a space makes "a\r\nb" read "a b", with one space.
    for (const QString& part : runParts(s))
        // A message that spans lines in the log stays on the one line of the bar.
        parts << part.toHtmlEscaped()
                     .replace(QLatin1Char('\r'), QString())
                     .replace(QLatin1Char('\n'), QStringLiteral(" "));
    // Added after the loop, because escaping would show its own tags as text.
    if (!s.unsavedSettings.isEmpty())
        parts.prepend(QStringLiteral("<b style=\"color:#c00000\">%1</b>")
                          .arg(settingsWarning(s).toHtmlEscaped()));
    return parts.join(Separator.toHtmlEscaped());
}

} // namespace pq
