/*
 * Tests the control channel between a running copy (ControlServer) and the windows that attach to
 * it (ControlClient), from the text of single lines up to real local sockets. The first groups
 * call the encoders, the decoders, LineReader and socketPathFor directly. The later ones run
 * server and client in one process and one thread, so signals are collected in QSignalSpy objects
 * and the QTRY_ macros turn the event loop until the expected state is reached. Where a peer must
 * misbehave or belong to another user, a raw socket or a forked child takes the place of the
 * normal client or server.
 */
#include "support/childprocess.h"

#include "remote/channel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pq::remote;

// Lets a Request be a column of the test tables and be read back with value<Request>() from the
// arguments of a spied signal.
Q_DECLARE_METATYPE(pq::remote::Request)

namespace {

// The user and group that the forked children change to. The expected messages below spell out the
// same number, so both must change together.
constexpr uid_t Nobody = 65534;

// Gives a request as its encoded line, so that a failed comparison prints something readable.
QString requestText(const Request& request) {
    return QString::fromUtf8(encode(request));
}

// A folder path of exactly `bytes` bytes (with its trailing '/') below `base`.
QString folderOfLength(const QString& base, qsizetype bytes) {
    QString folder = base;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    // Parts of at most 200 bytes, so each stays a valid file name.
    while (folder.size() < bytes) {
        const qsizetype part = std::min<qsizetype>(200, bytes - folder.size() - 1);
        // Reached when exactly one byte is missing: a part needs a character and its '/', which
        // would be one too many. The last part is lengthened instead. With 60 bytes wanted and 59
        // there, ".../ddd/" becomes ".../dddx/", which makes 60.
        if (part <= 0) {
            folder.chop(1);
            folder += QStringLiteral("x/");
            continue;
        }
        folder += QString(part, QLatin1Char('d')) + QLatin1Char('/');
    }
    // Characters were counted, which equals bytes as long as the base is plain ASCII. A base that
    // is already longer than asked for comes back with no more than its '/' added.
    return folder;
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask keeps the
// setuid, setgid and sticky bits too, so a comparison with 0700 also fails when one of those is
// set. A path that cannot be examined gives 0.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// The runtime folder a test chooses, put back when the test ends.
class RuntimeFolder {
public:
    // A null value removes the variable, while an empty but non-null one would set it to an empty
    // text. The old value is read in the initializer list, before the body changes anything.
    explicit RuntimeFolder(const QByteArray& value) : m_old(qgetenv("XDG_RUNTIME_DIR")) {
        m_had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        if (value.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", value);
    }
    ~RuntimeFolder() {
        if (m_had)
            qputenv("XDG_RUNTIME_DIR", m_old);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

private:
    QByteArray m_old;
    // Kept apart from the old value because qgetenv alone does not make plain whether the variable
    // was unset or merely empty, and the destructor must restore the right one of the two.
    bool m_had = false;
};

// Builds the address for the bare system calls. The structure starts zeroed and the copy stops one
// byte before the end of sun_path, so the name stays terminated; a longer name would be cut, so
// callers pass paths that fit.
sockaddr_un addressOf(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(),
                std::min(size_t(name.size()), sizeof address.sun_path - 1));
    return address;
}

// A connection made with the bare system calls, that reads only when asked: a window that
// hangs, or one in another process (so it allocates nothing).
int rawConnect(const sockaddr_un& address) {
    // The descriptor is left blocking and belongs to the caller, who has to close it. On failure
    // nothing stays open and the result is -1.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A forked child that runs `body` (system calls only) while this process goes on with its
// event loop; killed when the object goes.
class Child {
public:
    explicit Child(const std::function<int()>& body) {
        // Empties the stdio buffers before the fork, because the child would otherwise hold its
        // own copy of output that is still waiting. The child leaves through _exit, which skips
        // the exit handlers and static destructors that belong to the test process.
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid == 0)
            ::_exit(body());
    }
    // Kills only a child that has not been collected yet. Once waitpid has returned its status,
    // the number may belong to another process, so a set m_status must prevent the kill. The
    // blocking wait afterwards leaves no zombie behind.
    ~Child() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would make two objects kill and collect the same process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    // True once the child has ended; its exit code in exitCode().
    bool ended() {
        // The status can be collected from the system only once, so it is remembered and later
        // calls answer from it.
        if (m_status)
            return true;
        int status = 0;
        // WNOHANG makes this return at once while the child still runs, so it can be polled from
        // QTRY_VERIFY without stopping the event loop that the child may be waiting for.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
        return bool(m_status);
    }
    // Gives -1 while the child has not been seen to end, and also when a signal ended it. The
    // value depends on ended() having been called before.
    int exitCode() const { return m_status && WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1; }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

bool becomeNobody() {
    // The order matters: groups and group id can be changed only while the process is still root,
    // so the user id goes last. The && stops at the first step that fails.
    return ::setgroups(0, nullptr) == 0 && ::setgid(Nobody) == 0 && ::setuid(Nobody) == 0;
}

// The text is the first argument of the signal. With nothing reported the result is an empty
// string, so a following contains() check fails instead of reading past the end.
QString lastProblem(const QSignalSpy& spy) {
    return spy.isEmpty() ? QString() : spy.last().at(0).toString();
}

// Takes the second argument of each recorded signal; the first one is the id of the window that
// sent the request.
QList<Request> requestsOf(const QSignalSpy& spy) {
    QList<Request> out;
    for (const QList<QVariant>& args : spy)
        out.append(args.at(1).value<Request>());
    return out;
}

// Makes a numbered update so that a test can tell which ones arrived and in what order. The
// padding only makes the line larger. The result carries no line break; the server adds that when
// it sends.
QByteArray update(int n, const QByteArray& padding = {}) {
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("state")}, {QStringLiteral("n"), n}};
    if (!padding.isEmpty())
        object.insert(QStringLiteral("pad"), QString::fromLatin1(padding));
    return encodeUpdate(object);
}

// A running copy and the folder it serves, in a temporary folder of the test's own.
struct Copy {
    // The order of the members matters. The folder is derived from the directory, and the spies
    // need a constructed server. Destruction runs backwards, so the server goes while its
    // directory still exists.
    QTemporaryDir dir;
    QString folder = dir.path() + QLatin1Char('/');
    ControlServer server;
    QSignalSpy attached{&server, &ControlServer::windowAttached};
    QSignalSpy detached{&server, &ControlServer::windowDetached};
    QSignalSpy requests{&server, &ControlServer::requestReceived};
    QSignalSpy problems{&server, &ControlServer::problem};

    // Separate from construction so that a test can check the result with QVERIFY, and the reason
    // for a failure appears in the test log.
    bool listen() {
        QString error;
        if (!server.listen(folder, &error)) {
            qWarning("cannot listen: %s", qPrintable(error));
            return false;
        }
        return true;
    }
};

} // namespace

// Qt Test runs each private slot as a test, and calls a slot named with _data first to fill the
// table for the slot it is named after, which then runs once per row. The tests share no members:
// each builds its own folders, servers and clients, so they can also be run one at a time.
class TestRemote : public QObject {
    Q_OBJECT

private slots:
    void requestLinesAreChecked_data();
    void requestLinesAreChecked();
    void requestsSurviveTheirLine_data();
    void requestsSurviveTheirLine();
    void updateLinesAreChecked_data();
    void updateLinesAreChecked();

    void linesComeOutTheSameHoweverTheBytesAreSplit_data();
    void linesComeOutTheSameHoweverTheBytesAreSplit();
    void anOversizedLineIsSkippedWithoutBeingKept();

    void aShortFolderHoldsItsSocket_data();
    void aShortFolderHoldsItsSocket();
    void aLongFolderGetsAPrivateSocketFolder();
    void withoutARuntimeFolderTheSocketFolderIsInTmp();
    void aSocketFolderThatIsNotOursIsRefused_data();
    void aSocketFolderThatIsNotOursIsRefused();

    void requestsArriveInOrder();
    void updatesArriveAndTheNewestWins();
    void aLongFolderIsServedThroughTheFallback();
    void aBadLineIsReportedOnceAndTheNextGoodOneArrives();
    void anOversizedRequestIsDropped();
    void aWindowThatSendsOnlyGarbageIsDisconnected();
    void aWindowOfAnotherUserIsRefused();
    void windowsPastTheCapAreRefused();
    void aCopyOfAnotherUserIsRefused();
    void aWindowThatDoesNotReadCostsAtMostTwoUpdates();
    void oversizedUpdatesAreNotSent();
    void aStaleSocketFileIsReplaced();
    void withoutARunningCopyConnectingFails();
    void theCopyGoingIsSeenAndItsSocketFileRemoved();
};

// ---- requests

void TestRemote::requestLinesAreChecked_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<Request>("expected");
    QTest::addColumn<QString>("problem");

    // The problem column stays empty for valid lines, since the test reads it only for refused
    // ones.
    const auto good = [](const char* tag, const QByteArray& line, const Request& request) {
        QTest::newRow(tag) << line << true << request << QString();
    };
    // The problem is only the start of the expected reason, so a decoder may add details after it,
    // such as what a JSON parser reported. The default Request is a filler that is not compared.
    const auto bad = [](const char* tag, const QByteArray& line, const char* problem) {
        QTest::newRow(tag) << line << false << Request{} << QString::fromUtf8(problem);
    };
    // Each of these characters takes three bytes in UTF-8, so the name is 765 bytes long. That it
    // is accepted shows that the limit of 255 counts characters and not bytes.
    const QString name255(255, QChar(0xAC00));

    good("convert", R"({"type":"convert","slot":3,"name":"Line3"})", ConvertSite{3, "Line3"});
    good("first slot", R"({"type":"convert","slot":0,"name":""})", ConvertSite{0, ""});
    good("last slot", R"({"type":"convert","slot":254,"name":"x"})", ConvertSite{254, "x"});
    // JSON does not separate whole numbers from others, so 3.0 has to count as slot 3, while 3.5
    // further down is refused.
    good("slot written 3.0", R"({"type":"convert","slot":3.0,"name":"a"})", ConvertSite{3, "a"});
    good("korean name", R"({"name":"가압장 3","slot":7,"type":"convert"})",
         ConvertSite{7, QStringLiteral("가압장 3")});
    good("255 characters", R"({"type":"convert","slot":1,"name":")" + name255.toUtf8() + R"("})",
         ConvertSite{1, name255});
    good("run off", R"({"type":"run","on":false})", SetRunning{false});
    good("run on", R"( {"on":true,"type":"run"} )", SetRunning{true});
    good("reload", R"({"type":"reload"})", ReloadSettings{});
    good("extra fields ignored", R"({"type":"reload","by":"window","n":[1,2]})", ReloadSettings{});
    // LineReader leaves a carriage return at the end of a line, so the decoder has to accept it.
    good("carriage return", "{\"type\":\"reload\"}\r", ReloadSettings{});

    bad("empty", "", "not JSON");
    bad("text", "hello", "not JSON");
    bad("cut short", R"({"type":"run","on":fal)", "not JSON");
    bad("two objects", R"({"type":"reload"}{"type":"reload"})", "not JSON");
    bad("array", R"([{"type":"reload"}])", "not a JSON object");
    bad("no type", R"({"slot":3})", "no \"type\"");
    bad("type a number", R"({"type":3})", "\"type\" is not a string");
    bad("unknown type", R"({"type":"stop"})", "unknown type \"stop\"");
    // The line break inside the type must come out as '?', because the reason quotes text from the
    // other side and has to stay on one line.
    bad("type with a line break", R"({"type":"a\nb"})", "unknown type \"a?b\"");
    bad("no slot", R"({"type":"convert","name":"a"})", "no \"slot\"");
    bad("slot 3.5", R"({"type":"convert","slot":3.5,"name":"a"})",
        "\"slot\" is not a whole number");
    bad("slot text", R"({"type":"convert","slot":"3","name":"a"})", "\"slot\" is not a number");
    bad("slot null", R"({"type":"convert","slot":null,"name":"a"})", "\"slot\" is not a number");
    // 1e9 is a whole number, so it passes that check and fails on the range. The message writes it
    // out in full, not in exponent form.
    bad("slot 1e9", R"({"type":"convert","slot":1e9,"name":"a"})",
        "\"slot\" 1000000000 is outside 0..254");
    bad("slot 255", R"({"type":"convert","slot":255,"name":"a"})",
        "\"slot\" 255 is outside 0..254");
    bad("slot -1", R"({"type":"convert","slot":-1,"name":"a"})", "\"slot\" -1 is outside 0..254");
    bad("no name", R"({"type":"convert","slot":3})", "no \"name\"");
    bad("name a number", R"({"type":"convert","slot":3,"name":5})", "\"name\" is not a string");
    bad("256 characters", R"({"type":"convert","slot":1,"name":")" + QByteArray(256, 'n') + R"("})",
        "\"name\" is longer than 255 characters");
    // The escape names half of a surrogate pair with no second half, which is well-formed JSON but
    // no valid character.
    bad("lone surrogate", R"({"type":"convert","slot":1,"name":"a\ud800"})",
        "\"name\" is not valid text");
    bad("run without on", R"({"type":"run"})", "no \"on\"");
    bad("on a text", R"({"type":"run","on":"false"})", "\"on\" is not true or false");
    bad("on a number", R"({"type":"run","on":0})", "\"on\" is not true or false");
}

void TestRemote::requestLinesAreChecked() {
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    QFETCH(Request, expected);
    QFETCH(QString, problem);

    // Starts with a text that matches none of the expected problems, so a refusal that forgets to
    // set the reason fails the check below.
    QString reason = QStringLiteral("untouched");
    const std::optional<Request> got = decodeRequest(line, &reason);
    QCOMPARE(got.has_value(), valid);
    if (valid) {
        // Compared as text first because a mismatch then prints both lines; the comparison of the
        // values after it gives no such detail.
        QCOMPARE(requestText(*got), requestText(expected));
        QVERIFY(*got == expected);
    } else {
        QVERIFY2(reason.startsWith(problem), qPrintable(reason));
        QVERIFY(!reason.contains(QLatin1Char('\n')));
    }
}

void TestRemote::requestsSurviveTheirLine_data() {
    QTest::addColumn<Request>("request");
    QTest::newRow("convert") << Request{ConvertSite{3, QStringLiteral("Line3")}};
    QTest::newRow("quotes and backslashes")
        << Request{ConvertSite{254, QStringLiteral("a\"b\\c/d")}};
    // Includes a zero character and a line break: the name has to come back whole, and the encoded
    // line must not contain a raw line break.
    QTest::newRow("control characters")
        << Request{ConvertSite{0, QStringLiteral("a\nb\r\tc") + QChar(0) + QChar(0x1F)}};
    // The text before the filler is 6 UTF-16 units long, since the emoji takes two, and 6 + 249 =
    // 255. So this is also the longest name allowed.
    QTest::newRow("hangul and emoji")
        << Request{ConvertSite{9, QStringLiteral("배수지 🌧") + QString(249, QChar(0x3131))}};
    QTest::newRow("run on") << Request{SetRunning{true}};
    QTest::newRow("run off") << Request{SetRunning{false}};
    QTest::newRow("reload") << Request{ReloadSettings{}};
}

void TestRemote::requestsSurviveTheirLine() {
    QFETCH(Request, request);
    const QByteArray line = encode(request);
    // The line break separates messages on the socket, so one inside an encoded request would
    // split it in two.
    QVERIFY(!line.contains('\n'));
    QString problem;
    const std::optional<Request> back = decodeRequest(line, &problem);
    QVERIFY2(back, qPrintable(problem));
    QVERIFY(*back == request);
    // Encoding what was decoded has to give the same bytes, so nothing is lost or reordered on the
    // way.
    QCOMPARE(encode(*back), line);
}

// ---- updates

void TestRemote::updateLinesAreChecked_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("problem");
    QTest::newRow("state") << QByteArray(R"({"type":"state","running":true,"sites":[1,2]})")
                           << QString();
    QTest::newRow("not JSON") << QByteArray("{\"type\"") << QStringLiteral("not JSON");
    QTest::newRow("array") << QByteArray("[]") << QStringLiteral("not a JSON object");
    QTest::newRow("no type") << QByteArray(R"({"n":1})") << QStringLiteral("no \"type\"");
    QTest::newRow("type a number")
        << QByteArray(R"({"type":1})") << QStringLiteral("\"type\" is not a string");
}

void TestRemote::updateLinesAreChecked() {
    QFETCH(QByteArray, line);
    QFETCH(QString, problem);
    QString reason;
    const std::optional<QJsonObject> got = decodeUpdate(line, &reason);
    // An empty problem in the table marks a line that should be accepted.
    QCOMPARE(got.has_value(), problem.isEmpty());
    if (got) {
        QCOMPARE(*got, QJsonDocument::fromJson(line).object());
        // Passes no place for the reason, which has to be allowed, and checks that an update is
        // unchanged after being encoded and decoded again.
        QCOMPARE(decodeUpdate(encodeUpdate(*got), nullptr), got);
        QVERIFY(!encodeUpdate(*got).contains('\n'));
    } else {
        QVERIFY2(reason.startsWith(problem), qPrintable(reason));
    }
}

// ---- lines

void TestRemote::linesComeOutTheSameHoweverTheBytesAreSplit_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("lines"); // "!" for a line that was too long

    QTest::newRow("plain") << QByteArray("ab\ncd\n") << QStringList{"ab", "cd"};
    QTest::newRow("unfinished last line") << QByteArray("ab\ncd") << QStringList{"ab"};
    QTest::newRow("empty lines") << QByteArray("\n\nx\n") << QStringList{"", "", "x"};
    QTest::newRow("carriage return kept") << QByteArray("a\r\n") << QStringList{"a\r"};
    // The reader in the test has a limit of 8 bytes. The line break is not counted, so 8
    // characters pass, and the 9 in the next row do not.
    QTest::newRow("exactly the limit") << QByteArray("12345678\n") << QStringList{"12345678"};
    QTest::newRow("one over the limit") << QByteArray("123456789\nok\n") << QStringList{"!", "ok"};
    // Each long line gives one "!" however far it goes over, here with 21 and 16 characters, and
    // the short line after them still comes out.
    QTest::newRow("long ones in a row")
        << QByteArray("aaaaaaaaaaaaaaaaaaaaa\nbbbbbbbbbbbbbbbb\nc\n") << QStringList{"!", "!", "c"};
    // Known too long before its line break comes.
    QTest::newRow("long, unfinished")
        << QByteArray("ok\n0123456789abcdef") << QStringList{"ok", "!"};
}

void TestRemote::linesComeOutTheSameHoweverTheBytesAreSplit() {
    QFETCH(QByteArray, input);
    QFETCH(QStringList, lines);
    // Tries each piece size from single bytes to the whole input at once. "ab\ncd\n" in pieces of
    // 4, for example, is fed as "ab\nc" and "d\n" and still has to give "ab" and "cd".
    for (qsizetype piece = 1; piece <= input.size(); ++piece) {
        LineReader reader(8);
        QStringList got;
        for (qsizetype at = 0; at < input.size(); at += piece) {
            reader.feed(QByteArrayView(input).sliced(at, std::min(piece, input.size() - at)));
            // Checked before next() takes anything out, so the limit has to hold right after
            // feeding.
            QVERIFY(reader.buffered() <= 8);
            // One piece can finish several lines, so the reader is emptied after each feed.
            while (const std::optional<LineReader::Line> line = reader.next()) {
                if (line->tooLong)
                    QVERIFY(line->text.isEmpty());
                got << (line->tooLong ? QStringLiteral("!") : QString::fromLatin1(line->text));
            }
        }
        QCOMPARE(got, lines);
    }
}

void TestRemote::anOversizedLineIsSkippedWithoutBeingKept() {
    LineReader reader(MaxRequestBytes);
    // Three bytes short of 64 KiB, so the limit is not reached at the end of a chunk but inside
    // the second one.
    const QByteArray chunk(64 * 1024 - 3, 'x');
    int tooLong = 0;
    for (int i = 0; i < 200; ++i) { // about 13 MB without a line break
        reader.feed(chunk);
        QVERIFY(reader.buffered() <= MaxRequestBytes);
        while (const std::optional<LineReader::Line> line = reader.next()) {
            QVERIFY(line->tooLong);
            ++tooLong;
        }
    }
    // The whole run of about 13 MB is a single line and so is reported once, as soon as it is
    // known to be too long, and not again for the chunks that follow.
    QCOMPARE(tooLong, 1);
    QCOMPARE(reader.buffered(), 0);
    // The "xx" still belongs to the oversized line. Its line break ends the skipping without a
    // further report, so the next line to come out is the good one.
    reader.feed("xx\n{\"type\":\"reload\"}\n");
    const std::optional<LineReader::Line> good = reader.next();
    QVERIFY(good);
    QVERIFY(!good->tooLong);
    QCOMPARE(good->text, QByteArray("{\"type\":\"reload\"}"));
    QVERIFY(!reader.next());
}

// ---- where the socket is

void TestRemote::aShortFolderHoldsItsSocket_data() {
    QTest::addColumn<qsizetype>("pathBytes");
    QTest::newRow("short") << qsizetype(60);
    QTest::newRow("the longest Qt takes") << MaxSocketPathBytes;
}

void TestRemote::aShortFolderHoldsItsSocket() {
    QFETCH(qsizetype, pathBytes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // 17 bytes long, which is taken off the wanted path length to get the length of the folder:
    // for a path of 60 bytes the folder has 43.
    const QString socketName = QStringLiteral("pQuellisardo.sock");
    const QString folder = folderOfLength(dir.path(), pathBytes - socketName.size());
    QVERIFY(QDir().mkpath(folder));
    const QString path = socketPathFor(folder);
    QCOMPARE(path, folder + socketName);
    // Confirms that the path has the intended length in encoded bytes, which is what the limit of
    // a socket address counts; otherwise the longest case would not be tested.
    QCOMPARE(QFile::encodeName(path).size(), pathBytes);

    // The copy really listens there, and a window finds it.
    ControlServer server;
    QString error;
    QVERIFY2(server.listen(folder, &error), qPrintable(error));
    QCOMPARE(server.path(), path);
    ControlClient client;
    QVERIFY2(client.connectTo(folder, 5000, &error), qPrintable(error));
    // connectTo can succeed before the server has taken the connection in, so the count is waited
    // for and not read at once.
    QTRY_COMPARE(server.windowCount(), 1);
}

void TestRemote::aLongFolderGetsAPrivateSocketFolder() {
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    // Declared after the temporary folder, so the variable is restored before the folder it names
    // is deleted.
    RuntimeFolder env(QFile::encodeName(runtime.path()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // One byte more than fits beside it.
    const QString folder = folderOfLength(dir.path(), MaxSocketPathBytes + 1 - 17);
    QVERIFY(QDir().mkpath(folder));

    QString error;
    const QString path = socketPathFor(folder, &error);
    QVERIFY2(!path.isEmpty(), qPrintable(error));
    const QString socketFolder = runtime.path() + QStringLiteral("/pquellisardo");
    QCOMPARE(QFileInfo(path).absolutePath(), socketFolder);
    // The name has 32 hexadecimal digits however long the served folder is, so the socket path
    // does not grow with it.
    QVERIFY(QFileInfo(path).fileName().contains(QRegularExpression("^[0-9a-f]{32}\\.sock$")));
    QCOMPARE(modeOf(socketFolder), mode_t(0700));
    QVERIFY(QFileInfo(socketFolder).isDir());

    // The same folder however written; another folder elsewhere.
    QCOMPARE(socketPathFor(folder + QStringLiteral("./")), path);
    // Without the trailing '/' it is still the same folder. Server and window each work out the
    // path for themselves, so a different spelling must not lead them to different sockets.
    QCOMPARE(socketPathFor(folder.chopped(1)), path);
    // Has the same length as the first folder, so the two socket names have to differ because of
    // the path itself and not its length.
    const QString other = folderOfLength(dir.path() + QStringLiteral("/o"), folder.size());
    QVERIFY(QDir().mkpath(other));
    const QString otherPath = socketPathFor(other);
    QVERIFY(!otherPath.isEmpty());
    QVERIFY(otherPath != path);
}

void TestRemote::withoutARuntimeFolderTheSocketFolderIsInTmp() {
    // A null value, which removes the variable for the length of this test.
    RuntimeFolder env(QByteArray{});
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = folderOfLength(dir.path(), 150);
    QString error;
    const QString path = socketPathFor(folder, &error);
    QVERIFY2(!path.isEmpty(), qPrintable(error));
    // The user id in the name keeps the folders of different users apart in /tmp, which they
    // share.
    const QString socketFolder = QStringLiteral("/tmp/pquellisardo-%1").arg(::geteuid());
    QCOMPARE(QFileInfo(path).absolutePath(), socketFolder);
    QCOMPARE(modeOf(socketFolder), mode_t(0700));
}

void TestRemote::aSocketFolderThatIsNotOursIsRefused_data() {
    QTest::addColumn<QString>("fault");
    // The text doubles as an instruction for the test: the digits after "mode " are read as an
    // octal number.
    QTest::newRow("open to the group") << QStringLiteral("mode 0750");
    QTest::newRow("open to all") << QStringLiteral("mode 0777");
    QTest::newRow("a link to a folder of ours") << QStringLiteral("link");
    QTest::newRow("a file") << QStringLiteral("file");
    QTest::newRow("another user's") << QStringLiteral("owner");
}

void TestRemote::aSocketFolderThatIsNotOursIsRefused() {
    QFETCH(QString, fault);
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    RuntimeFolder env(QFile::encodeName(runtime.path()));
    const QString socketFolder = runtime.path() + QStringLiteral("/pquellisardo");
    const QByteArray name = QFile::encodeName(socketFolder);
    if (fault.startsWith(QLatin1String("mode"))) {
        QVERIFY(QDir().mkdir(socketFolder));
        // mid(5) of "mode 0750" is "0750", read with base 8. The mode is set with chmod because
        // the umask does not apply to it, so the folder gets exactly these bits.
        QVERIFY(::chmod(name.constData(), mode_t(fault.mid(5).toInt(nullptr, 8))) == 0);
    } else if (fault == QLatin1String("link")) {
        // The target belongs to this user and has mode 0700, so the link is the only thing that
        // can cause the refusal.
        const QString real = runtime.path() + QStringLiteral("/real");
        QVERIFY(QDir().mkdir(real));
        QVERIFY(::chmod(QFile::encodeName(real).constData(), 0700) == 0);
        QVERIFY(QFile::link(real, socketFolder));
    } else if (fault == QLatin1String("file")) {
        QFile file(socketFolder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        if (!pq::test::runningAsRoot())
            QSKIP("giving a folder to another user needs root");
        // Only the owner is wrong here; the mode is 0700 as it should be, so the mode check cannot
        // be what refuses it.
        QVERIFY(QDir().mkdir(socketFolder));
        QVERIFY(::chmod(name.constData(), 0700) == 0);
        QVERIFY(::chown(name.constData(), Nobody, Nobody) == 0);
    }

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Long enough that the socket cannot lie beside it, which forces the use of the prepared
    // socket folder.
    const QString folder = folderOfLength(dir.path(), 200);
    QVERIFY(QDir().mkpath(folder));
    QString error;
    QVERIFY(socketPathFor(folder, &error).isEmpty());
    QVERIFY2(error.contains(socketFolder), qPrintable(error));

    // Both ends tell why instead of using it.
    ControlServer server;
    QString listenError;
    QVERIFY(!server.listen(folder, &listenError));
    // The server has to pass on the same reason that socketPathFor gave, and the client below as
    // well, so a user reads one explanation at both ends.
    QCOMPARE(listenError, error);
    ControlClient client;
    QString connectError;
    QVERIFY(!client.connectTo(folder, 1000, &connectError));
    QCOMPARE(connectError, error);
    QVERIFY(!client.isConnected());
}

// ---- the copy and its windows

void TestRemote::requestsArriveInOrder() {
    Copy copy;
    QVERIFY(copy.listen());
    ControlClient client;
    QString error;
    QVERIFY2(client.connectTo(copy.folder, 5000, &error), qPrintable(error));
    QVERIFY(client.isConnected());
    QTRY_COMPARE(copy.attached.count(), 1);
    QCOMPARE(copy.server.windowCount(), 1);

    QList<Request> sent;
    // Mixes the three kinds so that order is checked across them: 255 conversions, 6 run requests
    // (at 0, 50 and so on to 250, on at multiples of 100) and 4 reloads (at 0, 77, 154 and 231),
    // 265 in all.
    for (int i = 0; i < 255; ++i) {
        sent.append(ConvertSite{i, QStringLiteral("Line%1").arg(i)});
        if (i % 50 == 0)
            sent.append(SetRunning{i % 100 == 0});
        if (i % 77 == 0)
            sent.append(ReloadSettings{});
    }
    for (const Request& request : sent)
        client.send(request);
    QTRY_COMPARE(copy.requests.count(), sent.size());
    const QList<Request> got = requestsOf(copy.requests);
    for (qsizetype i = 0; i < sent.size(); ++i)
        QVERIFY2(got[i] == sent[i], qPrintable(requestText(got[i])));
    // The id announced when the window attached has to come with each of its requests, since that
    // is how a receiver tells windows apart.
    const quint64 id = copy.attached.first().at(0).toULongLong();
    for (const QList<QVariant>& args : copy.requests)
        QCOMPARE(args.at(0).toULongLong(), id);
    QCOMPARE(copy.problems.count(), 0);
}

void TestRemote::updatesArriveAndTheNewestWins() {
    Copy copy;
    QVERIFY(copy.listen());
    ControlClient client;
    QSignalSpy updates(&client, &ControlClient::updateReceived);
    QSignalSpy clientProblems(&client, &ControlClient::problem);
    QString error;
    QVERIFY2(client.connectTo(copy.folder, 5000, &error), qPrintable(error));
    QTRY_COMPARE(copy.attached.count(), 1);
    const quint64 id = copy.attached.first().at(0).toULongLong();

    // One at a time, each arrives whole.
    copy.server.sendTo(id, update(1));
    // Waiting here leaves nothing queued, so the next update cannot replace this one.
    QTRY_COMPARE(updates.count(), 1);
    copy.server.broadcast(update(2));
    QTRY_COMPARE(updates.count(), 2);
    QCOMPARE(updates.at(0).at(0).toJsonObject(), decodeUpdate(update(1), nullptr).value());
    QCOMPARE(updates.at(1).at(0).toJsonObject().value("n").toInt(), 2);

    // Many at once: the first is on its way, the newest replaces those behind it.
    for (int n = 3; n <= 100; ++n)
        copy.server.broadcast(update(n));
    QTRY_COMPARE(updates.last().at(0).toJsonObject().value("n").toInt(), 100);
    int previous = 0;
    for (const QList<QVariant>& args : updates) {
        const int n = args.at(0).toJsonObject().value("n").toInt();
        // Updates may be left out but must not be repeated or arrive out of order, so the numbers
        // have to rise strictly.
        QVERIFY(n > previous);
        previous = n;
    }
    // At most four: updates 1 and 2 from before, then 3, which was already on its way, and 100,
    // which replaced 4 to 99 while they waited.
    QVERIFY(updates.count() <= 4);
    QCOMPARE(clientProblems.count(), 0);
    QCOMPARE(copy.server.pendingBytes(), 0);
}

void TestRemote::aLongFolderIsServedThroughTheFallback() {
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    RuntimeFolder env(QFile::encodeName(runtime.path()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = folderOfLength(dir.path(), 300);
    QVERIFY(QDir().mkpath(folder));

    ControlServer server;
    QSignalSpy requests(&server, &ControlServer::requestReceived);
    QString error;
    QVERIFY2(server.listen(folder, &error), qPrintable(error));
    // Shows that the fallback was really used, as the folder of 300 bytes is too long to hold the
    // socket. The client then has to find the same place from the folder name alone.
    QVERIFY(server.path().startsWith(runtime.path()));
    ControlClient client;
    QVERIFY2(client.connectTo(folder, 5000, &error), qPrintable(error));
    client.send(SetRunning{false});
    QTRY_COMPARE(requests.count(), 1);
    QVERIFY(requests.first().at(1).value<Request>() == Request{SetRunning{false}});
}

void TestRemote::aBadLineIsReportedOnceAndTheNextGoodOneArrives() {
    Copy copy;
    QVERIFY(copy.listen());
    // A plain socket, because ControlClient sends only encoded requests and could not produce the
    // bad lines.
    QLocalSocket window;
    window.connectToServer(copy.server.path());
    QVERIFY(window.waitForConnected(5000));
    window.write("not json\n");
    // The line break is a separate ordinary literal, since inside a raw string \n would be two
    // characters and the line would not end.
    window.write(R"({"type":"convert","slot":3.5,"name":"a"})"
                 "\n");
    window.write(R"({"type":"convert","slot":3,"name":"Line3"})"
                 "\n");
    window.write(R"({"type":"jump"})"
                 "\n");
    QTRY_COMPARE(copy.requests.count(), 1);
    const Request expected = ConvertSite{3, QStringLiteral("Line3")};
    QVERIFY(copy.requests.first().at(1).value<Request>() == expected);
    // Only the first bad line is reported when it comes. The slot of 3.5 is dropped silently and
    // just counted, so a faulty window cannot fill the log.
    QCOMPARE(copy.problems.count(), 1);
    QVERIFY2(lastProblem(copy.problems).contains(QLatin1String("not JSON")),
             qPrintable(lastProblem(copy.problems)));

    window.write(R"({"type":"reload"})"
                 "\n");
    QTRY_COMPARE(copy.requests.count(), 2);
    QVERIFY(copy.requests.last().at(1).value<Request>() == Request{ReloadSettings{}});
    QCOMPARE(copy.problems.count(), 1);

    // At its end, the count of what was dropped.
    window.disconnectFromServer();
    QTRY_COMPARE(copy.detached.count(), 1);
    QCOMPARE(copy.problems.count(), 2);
    // The three are the text, the slot of 3.5 and the unknown type. The two good requests are not
    // part of the count.
    QVERIFY2(lastProblem(copy.problems).contains(QLatin1String("3 messages")),
             qPrintable(lastProblem(copy.problems)));
    QCOMPARE(copy.server.windowCount(), 0);
}

void TestRemote::anOversizedRequestIsDropped() {
    Copy copy;
    QVERIFY(copy.listen());
    QLocalSocket window;
    window.connectToServer(copy.server.path());
    QVERIFY(window.waitForConnected(5000));
    // The name alone has as many bytes as a whole request may have, so the line is over the limit.
    // The problem expected below is about the length of the line, not that of the name.
    const QByteArray huge = R"({"type":"convert","slot":3,"name":")" +
                            QByteArray(MaxRequestBytes, 'n') +
                            R"("})"
                            "\n";
    window.write(huge);
    window.write(R"({"type":"run","on":true})"
                 "\n");
    QTRY_COMPARE(copy.requests.count(), 1);
    QVERIFY(copy.requests.first().at(1).value<Request>() == Request{SetRunning{true}});
    QCOMPARE(copy.problems.count(), 1);
    QVERIFY2(lastProblem(copy.problems).contains(QLatin1String("longer than 65536 bytes")),
             qPrintable(lastProblem(copy.problems)));
    // One oversized line is not a reason to close the connection; the request after it was still
    // served.
    QCOMPARE(copy.server.windowCount(), 1);
}

void TestRemote::aWindowThatSendsOnlyGarbageIsDisconnected() {
    Copy copy;
    QVERIFY(copy.listen());
    QLocalSocket window;
    QSignalSpy windowGone(&window, &QLocalSocket::disconnected);
    window.connectToServer(copy.server.path());
    QVERIFY(window.waitForConnected(5000));
    QByteArray garbage;
    // Sends 50 lines more than the server puts up with, to show that it stops in the middle of
    // what has already arrived.
    for (int i = 0; i < ControlServer::MaxBadMessages + 50; ++i)
        garbage += "{\n";
    window.write(garbage);
    QTRY_COMPARE(copy.detached.count(), 1);
    QTRY_COMPARE(windowGone.count(), 1);
    // One report for the first bad line and one with the count when the window is closed. That
    // count is MaxBadMessages + 1, so the limit itself is still tolerated and the lines after the
    // closing one are not counted.
    QCOMPARE(copy.problems.count(), 2);
    QVERIFY2(lastProblem(copy.problems)
                 .contains(QStringLiteral("%1 messages").arg(ControlServer::MaxBadMessages + 1)),
             qPrintable(lastProblem(copy.problems)));
    QCOMPARE(copy.requests.count(), 0);
}

// Connections cannot pile up in the copy: past the cap each is closed at once, told once.
void TestRemote::windowsPastTheCapAreRefused() {
    Copy copy;
    QVERIFY(copy.listen());
    std::vector<std::unique_ptr<QLocalSocket>> windows;
    for (int i = 0; i < ControlServer::MaxWindows + 3; ++i) {
        windows.push_back(std::make_unique<QLocalSocket>());
        windows.back()->connectToServer(copy.server.path());
        // Succeeds for the refused windows too: the system completes a connection before the
        // server accepts it, so a refusal shows only as a later disconnect.
        QVERIFY(windows.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(copy.attached.count(), ControlServer::MaxWindows);
    QTRY_VERIFY(std::count_if(windows.begin(), windows.end(), [](const auto& w) {
                    return w->state() == QLocalSocket::UnconnectedState;
                }) == 3);
    QCOMPARE(copy.server.windowCount(), ControlServer::MaxWindows);
    // Three windows were refused but only one problem is reported.
    QCOMPARE(copy.problems.count(), 1);
    QVERIFY(lastProblem(copy.problems).contains(QStringLiteral("windows are attached already")));

    // One goes: the next one is served.
    windows.front()->disconnectFromServer();
    QTRY_COMPARE(copy.detached.count(), 1);
    QLocalSocket next;
    next.connectToServer(copy.server.path());
    QVERIFY(next.waitForConnected(5000));
    // The spy counts the windows attached since the start, not those attached now, so the one that
    // took the free place makes it MaxWindows + 1.
    QTRY_COMPARE(copy.attached.count(), ControlServer::MaxWindows + 1);
}

void TestRemote::aWindowOfAnotherUserIsRefused() {
    if (!pq::test::runningAsRoot())
        QSKIP("a peer of another user needs root to change its user");
    Copy copy;
    QVERIFY(copy.listen());
    // Reachable for the other user, so that only the check of its user stops it.
    QVERIFY(::chmod(QFile::encodeName(copy.dir.path()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(copy.server.path()).constData(), 0777) == 0);
    // Worked out before the fork, so that the child only has to make system calls.
    const sockaddr_un address = addressOf(copy.server.path());

    // 0: closed by the copy without a word; 1: could not become the other user;
    // 2: could not connect; 3: the copy sent something.
    Child child([address] {
        if (!becomeNobody())
            return 1;
        const int fd = rawConnect(address);
        if (fd < 0)
            return 2;
        // Refused either before or after this arrives; no signal for a closed end.
        ::send(fd, "{\"type\":\"reload\"}\n", 18, MSG_NOSIGNAL);
        char byte;
        ssize_t got;
        // A signal can interrupt the read before anything has arrived; that says nothing about the
        // connection, so the read is tried again.
        do {
            got = ::read(fd, &byte, 1);
        } while (got < 0 && errno == EINTR);
        // Zero bytes mean an orderly close. ECONNRESET can come instead when the server closes
        // with the child's request still unread. Both count as refused, while a received byte or
        // another error gives 3.
        return got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 3;
    });
    QVERIFY(child.started());
    // The child blocks in its read until this process turns its event loop and deals with the
    // connection, so the report is waited for before the child's end.
    QTRY_COMPARE(copy.problems.count(), 1);
    QVERIFY2(
        lastProblem(copy.problems).contains(QLatin1String("A window of user 65534 was refused")),
        qPrintable(lastProblem(copy.problems)));
    QTRY_VERIFY(child.ended());
    QCOMPARE(child.exitCode(), 0);
    // The refusal has to come before the window is announced, so neither signal may have been
    // sent, even though the child did send a valid request.
    QCOMPARE(copy.attached.count(), 0);
    QCOMPARE(copy.requests.count(), 0);
    QCOMPARE(copy.server.windowCount(), 0);

    // Our own user still gets in.
    ControlClient client;
    QString error;
    QVERIFY2(client.connectTo(copy.folder, 5000, &error), qPrintable(error));
    QTRY_COMPARE(copy.server.windowCount(), 1);
}

void TestRemote::aCopyOfAnotherUserIsRefused() {
    if (!pq::test::runningAsRoot())
        QSKIP("a copy of another user needs root to change its user");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The child binds its socket after changing user, so that user needs write permission in this
    // folder.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
    const QString folder = dir.path() + QLatin1Char('/');
    const QString path = socketPathFor(folder);
    QCOMPARE(path, folder + QStringLiteral("pQuellisardo.sock"));

    // The child writes one byte here once it is listening, so the client does not try to connect
    // too early.
    int ready[2];
    QVERIFY(::pipe2(ready, O_CLOEXEC) == 0);
    const sockaddr_un address = addressOf(path);
    Child child([address, ready] {
        ::close(ready[0]);
        if (!becomeNobody())
            return 1;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0)
            return 2;
        if (::write(ready[1], "r", 1) != 1)
            return 3;
        // Runs until the destructor of Child kills it. Each peer is sent a valid update at once,
        // so the client is refusing a copy that answers properly, because of its user.
        for (;;) {
            const int peer = ::accept(fd, nullptr, nullptr);
            if (peer >= 0)
                ::send(peer, "{\"type\":\"state\"}\n", 17, MSG_NOSIGNAL);
        }
    });
    ::close(ready[1]);
    QVERIFY(child.started());
    char byte = 0;
    // Waits for the child. Should it fail before it listens, its exit closes the last write end,
    // since the parent has closed its own, and the read returns 0 instead of hanging.
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    QVERIFY(listening);

    ControlClient client;
    QString error;
    QVERIFY(!client.connectTo(folder, 5000, &error));
    QVERIFY2(error.contains(QLatin1String("runs as user 65534")), qPrintable(error));
    QVERIFY(!client.isConnected());
}

void TestRemote::aWindowThatDoesNotReadCostsAtMostTwoUpdates() {
    Copy copy;
    QVERIFY(copy.listen());
    // A window that hangs: connected, never reading.
    const int stuck = rawConnect(addressOf(copy.server.path()));
    QVERIFY(stuck >= 0);
    ControlClient reading;
    QSignalSpy updates(&reading, &ControlClient::updateReceived);
    QString error;
    QVERIFY2(reading.connectTo(copy.folder, 5000, &error), qPrintable(error));
    QTRY_COMPARE(copy.server.windowCount(), 2);

    // With 2000 updates of about 100 KiB, a server that queued them all would hold some 200 MB for
    // the window that does not read.
    const QByteArray padding(100 * 1024, 'p');
    const int Updates = 2000;
    qint64 lineBytes = 0;
    qint64 mostPending = 0;
    for (int n = 1; n <= Updates; ++n) {
        const QByteArray line = update(n, padding);
        // The extra byte is the line break that is sent after each update.
        lineBytes = std::max<qint64>(lineBytes, line.size() + 1);
        copy.server.broadcast(line);
        // Measured right after the broadcast, before the event loop can write anything out, when
        // the most is waiting.
        mostPending = std::max(mostPending, copy.server.pendingBytes());
        // Let the sockets write what they can, as the copy's loop does between cycles.
        QCoreApplication::processEvents();
    }
    // Two windows with two updates each: the one being written, which can no longer be replaced,
    // and the newest one behind it. That is about 410 kB.
    QVERIFY2(mostPending <= 2 * 2 * lineBytes, qPrintable(QString::number(mostPending)));
    QCOMPARE(copy.server.windowCount(), 2);

    // The window that reads is not held up, and ends with the newest.
    QTRY_COMPARE(updates.last().at(0).toJsonObject().value("n").toInt(), Updates);
    // The reading window has taken all that was meant for it, so what is left can only be the two
    // updates of the one that hangs.
    QVERIFY(copy.server.pendingBytes() <= 2 * lineBytes);

    // The window that hung reads at last: what waited for it, the newest one last.
    QVERIFY(::fcntl(stuck, F_SETFL, O_NONBLOCK) == 0);
    LineReader reader(MaxUpdateBytes);
    QList<int> got;
    // Called again and again by QTRY_VERIFY, which turns the event loop in between. The reader
    // lives outside the lambda, so a line cut off at the end of one call is completed in the next.
    const auto drain = [&] {
        char buffer[64 * 1024];
        ssize_t n;
        while ((n = ::read(stuck, buffer, sizeof buffer)) > 0)
            reader.feed(QByteArrayView(buffer, n));
        while (const std::optional<LineReader::Line> line = reader.next())
            got.append(decodeUpdate(line->text, nullptr).value_or(QJsonObject{})["n"].toInt());
        return !got.isEmpty() && got.last() == Updates;
    };
    QTRY_VERIFY(drain());
    // More than two can arrive, because the system's socket buffers had taken some before they
    // filled up, but far fewer than the 2000 that were broadcast.
    QVERIFY2(got.size() < Updates / 10, qPrintable(QString::number(got.size())));
    for (qsizetype i = 1; i < got.size(); ++i)
        QVERIFY(got[i] > got[i - 1]);
    QTRY_COMPARE(copy.server.pendingBytes(), 0);
    ::close(stuck);
    QTRY_COMPARE(copy.server.windowCount(), 1);
}

void TestRemote::oversizedUpdatesAreNotSent() {
    Copy copy;
    QVERIFY(copy.listen());
    ControlClient client;
    QSignalSpy updates(&client, &ControlClient::updateReceived);
    QString error;
    QVERIFY2(client.connectTo(copy.folder, 5000, &error), qPrintable(error));
    QTRY_COMPARE(copy.attached.count(), 1);

    // The padding alone fills the limit, so the JSON around it takes the line over.
    copy.server.broadcast(update(1, QByteArray(MaxUpdateBytes, 'p')));
    // Read without waiting: the refusal is reported within the call to broadcast, and nothing is
    // queued.
    QCOMPARE(copy.problems.count(), 1);
    QCOMPARE(copy.server.pendingBytes(), 0);
    // A line break inside an update would reach the windows as two messages, so this is refused
    // although each half would be valid.
    copy.server.broadcast("{\"type\":\"a\"}\n{\"type\":\"b\"}");
    QCOMPARE(copy.problems.count(), 2);
    copy.server.broadcast(update(2));
    // The first update to arrive is number 2, so neither refused one left anything on the
    // connection.
    QTRY_COMPARE(updates.count(), 1);
    QCOMPARE(updates.first().at(0).toJsonObject().value("n").toInt(), 2);
}

void TestRemote::aStaleSocketFileIsReplaced() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.path() + QLatin1Char('/');
    const QString path = socketPathFor(folder);
    {
        // A copy that was killed leaves its socket file behind.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = addressOf(path);
        // Binding creates the file, and closing the descriptor does not remove it. Nobody listens
        // there afterwards, which is what tells a stale file from that of a running copy.
        QVERIFY(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        ::close(fd);
    }
    QVERIFY(QFileInfo::exists(path));
    ControlServer server;
    QString error;
    QVERIFY2(server.listen(folder, &error), qPrintable(error));
    ControlClient client;
    QVERIFY2(client.connectTo(folder, 5000, &error), qPrintable(error));
    QTRY_COMPARE(server.windowCount(), 1);
}

void TestRemote::withoutARunningCopyConnectingFails() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ControlClient client;
    QString error;
    // The folder exists but holds no socket, and the reason has to say so in words meant for a
    // user.
    QVERIFY(!client.connectTo(dir.path() + QLatin1Char('/'), 1000, &error));
    QVERIFY2(error.startsWith(QLatin1String("No running copy answers")), qPrintable(error));
    QVERIFY(!client.isConnected());
    client.send(ReloadSettings{}); // goes nowhere, harms nothing
}

void TestRemote::theCopyGoingIsSeenAndItsSocketFileRemoved() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.path() + QLatin1Char('/');
    // Held by pointer so that the server can be destroyed in the middle of the test while both
    // clients live on.
    auto server = std::make_unique<ControlServer>();
    QString error;
    QVERIFY2(server->listen(folder, &error), qPrintable(error));
    const QString path = server->path();
    QVERIFY(QFileInfo::exists(path));
    ControlClient first;
    ControlClient second;
    QSignalSpy firstGone(&first, &ControlClient::disconnected);
    QSignalSpy secondGone(&second, &ControlClient::disconnected);
    QVERIFY2(first.connectTo(folder, 5000, &error), qPrintable(error));
    QVERIFY2(second.connectTo(folder, 5000, &error), qPrintable(error));
    // Both windows have to be attached before the server goes, so that each loses a connection the
    // server knew of.
    QTRY_COMPARE(server->windowCount(), 2);

    server.reset();
    // The file has to be gone as soon as the destructor returns, so this does not wait. The
    // clients learn of the end only through their event loop, hence the QTRY_ checks after it.
    QVERIFY(!QFileInfo::exists(path));
    QTRY_COMPARE(firstGone.count(), 1);
    QTRY_COMPARE(secondGone.count(), 1);
    QVERIFY(!first.isConnected());
    QVERIFY(!second.isConnected());
}

// Runs the tests with a QCoreApplication, which gives the sockets their event loop without needing
// a display. The class is declared in a source file, so its moc output has to be included here.
QTEST_GUILESS_MAIN(TestRemote)
#include "tst_remote.moc"
