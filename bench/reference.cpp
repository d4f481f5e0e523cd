/*
 * Times a shell pipeline of standard tools that does the same kind of work, cutting fields and
 * writing two copies, as a figure to compare with.
 */
#include "reference.h"

#include "samples.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <stdexcept>

namespace pq::bench {

// After `-c` and the command text, sh takes the next argument as $0; that is the extra `sh`, so
// source, out1 and out2 arrive as $1, $2 and $3.
double runReference(const QString& source, const QString& out1, const QString& out2) {
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The C locale makes the tools treat the text as single bytes, whatever the user's locale is.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    shell.setProcessEnvironment(env);
    shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The paths go in as arguments, never into the command text.
    const QStringList args = {QStringLiteral("-c"),
                              QStringLiteral("cut -d, -f1-18 \"$1\" | tee \"$2\" > \"$3\""),
                              QStringLiteral("sh"),
                              source,
                              out1,
                              out2};
    const double ms = timeMs([&] {
        shell.start(QStringLiteral("/bin/sh"), args);
        shell.waitForFinished(-1);
    });
    if (shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0)
        throw std::runtime_error("the reference command failed");
    return ms;
}

} // namespace pq::bench
