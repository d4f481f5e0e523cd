/*
 * Decides where the control socket of a data folder lives and tells which user is at the other end
 * of a connection. A path that fits the system's limit lies in the data folder itself; a longer
 * one is replaced by a hashed name in a folder private to the user. Failures come back as an empty
 * result, with the reason in `error` when the caller passed one.
 */
#include "remote/channel.h"
#include "remote/peer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pq::remote {

namespace {

// Stops the build where the limit does not match the platform's address size; with the 108 bytes
// of Linux it is 106.
static_assert(MaxSocketPathBytes + 2 == sizeof(sockaddr_un::sun_path));

bool failWith(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

// The folder for the sockets of folders with long paths: made for this user alone, and
// refused when what is there is not that (a link, another user's folder, open to others).
bool ensurePrivateFolder(const QByteArray& folder, QString* error) {
    // A folder that exists already is no failure here, but it has to pass the same checks below as
    // a new one.
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return failWith(error, QStringLiteral("Cannot make the socket folder \"%1\": %2")
                                   .arg(QFile::decodeName(folder),
                                        QString::fromLocal8Bit(std::strerror(errno))));
    struct stat info {};
    // lstat does not follow a link, so a link to a proper folder still fails the S_ISDIR test.
    if (::lstat(folder.constData(), &info) != 0)
        return failWith(error, QStringLiteral("Cannot check the socket folder \"%1\": %2")
                                   .arg(QFile::decodeName(folder),
                                        QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISDIR(info.st_mode))
        return failWith(error, QStringLiteral("The socket folder \"%1\" is not a folder")
                                   .arg(QFile::decodeName(folder)));
    if (info.st_uid != ::geteuid())
        return failWith(error, QStringLiteral("The socket folder \"%1\" belongs to user %2")
                                   .arg(QFile::decodeName(folder))
                                   .arg(info.st_uid));
    // Any right for group or others refuses the folder: 0755 leaves 055 and fails, 0700 leaves 0
    // and passes.
    if ((info.st_mode & 077) != 0)
        return failWith(error, QStringLiteral("The socket folder \"%1\" is open to others "
                                              "(mode %2)")
                                   .arg(QFile::decodeName(folder))
                                   .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
    return true;
}

// The same folder gives the same name however it was written.
QByteArray folderIdentity(const QString& folder) {
    QString absolute = QFileInfo(folder).canonicalFilePath();
    // The canonical path is empty when the folder does not exist; the cleaned absolute path then
    // stands in, with links unresolved.
    if (absolute.isEmpty())
        absolute = QDir::cleanPath(QDir(folder).absolutePath());
    return QFile::encodeName(absolute);
}

} // namespace

QString socketPathFor(const QString& dataFolder, QString* error) {
    QString folder = dataFolder;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    const QString direct = folder + QStringLiteral("pQuellisardo.sock");
    // The limit counts encoded bytes, not characters. The slash and file name take 18, so with a
    // limit of 106 a folder of up to 88 bytes keeps its socket inside.
    if (QFile::encodeName(direct).size() <= MaxSocketPathBytes)
        return direct;

    // Only an absolute runtime folder counts; a relative one would depend on where we run.
    QByteArray base = qgetenv("XDG_RUNTIME_DIR");
    if (base.startsWith('/'))
        base += "/pquellisardo";
    else
        base = "/tmp/pquellisardo-" + QByteArray::number(::geteuid());
    if (!ensurePrivateFolder(base, error))
        return {};
    const QByteArray hash =
        QCryptographicHash::hash(folderIdentity(folder), QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    const QByteArray path = base + '/' + hash + ".sock";
    // Slash, 32 hash digits and suffix add 38 bytes, which leaves 68 for the base. The one under
    // /tmp stays well below that, so only a long XDG_RUNTIME_DIR gets here.
    if (path.size() > MaxSocketPathBytes) {
        failWith(error,
                 QStringLiteral("The socket path \"%1\" is too long").arg(QFile::decodeName(path)));
        return {};
    }
    return QFile::decodeName(path);
}

std::optional<uid_t> peerUser(qintptr fd, QString* error) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (fd < 0 || ::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        // With a negative descriptor no system call has run, so errno would say nothing about it.
        failWith(error, QStringLiteral("Cannot tell the user at the other end: %1")
                            .arg(QString::fromLocal8Bit(std::strerror(fd < 0 ? EBADF : errno))));
        return std::nullopt;
    }
    return credentials.uid;
}

} // namespace pq::remote
