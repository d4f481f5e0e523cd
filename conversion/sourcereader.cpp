#include "sourcereader.h"

#include "bulkmemory.h"
#include "linebreaks.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/filekind.h"
#include "platform/lease.h"
#include "platform/paths.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace pq {

namespace {

using Encoding = LineStore::Encoding;

qsizetype countUnit(const char* p, const char* end, char c) {
    qsizetype n = 0;
    while ((p = static_cast<const char*>(std::memchr(p, c, size_t(end - p)))) != nullptr) {
        ++n;
        ++p;
    }
    return n;
}

qsizetype countUnit(const char16_t* p, const char16_t* end, char16_t c) {
    return std::count(p, end, c);
}

// Room for one span per line (at most one line per break, plus a last one without), so
// the table of a large file is allocated once.
template <typename Char> std::vector<LineStore::Span> reserveSpans(const Char* p, const Char* end) {
    const qsizetype breaks = countUnit(p, end, Char('\n')) + countUnit(p, end, Char('\r'));
    std::vector<LineStore::Span> spans;
    spans.reserve(size_t(breaks + 1));
    adviseHugePages(spans.data(), qsizetype(spans.capacity() * sizeof(LineStore::Span)));
    return spans;
}

// Room for the line spans of the bytes [p, end), judged by the lines of their first 128
// kilobytes; push_back grows the table should the rest have shorter lines. Counting every
// line break first would read a file of hundreds of megabytes once more.
std::vector<LineStore::Span> guessSpans(const char* p, const char* end) {
    constexpr qsizetype Sample = qsizetype(128) << 10;
    const qsizetype size = end - p;
    const qsizetype sample = std::min(size, Sample);
    // A line ends at an LF, a CR or both: the larger count is the lines of the sample.
    const qsizetype lines =
        std::max(countUnit(p, p + sample, '\n'), countUnit(p, p + sample, '\r')) + 1;
    const qsizetype guess =
        sample == size ? lines : qsizetype(double(lines) * double(size) / double(sample) * 1.125);
    std::vector<LineStore::Span> spans;
    spans.reserve(size_t(guess));
    adviseHugePages(spans.data(), qsizetype(spans.capacity() * sizeof(LineStore::Span)));
    return spans;
}

// Line spans of bytes[from..] by the line rule (forEachByteLine), when `clean` holds for the
// text bytes[from..]; none otherwise. Line breaks are ASCII, never part of a character of
// the code page or of UTF-8 (a trail byte is 0x41 or above, a continuation byte 0x80 or
// above), so the text is clean exactly when each of its lines is: one look over the whole
// text streams through it, where a look per line paid a start per line.
template <typename Clean>
std::optional<std::vector<LineStore::Span>> cleanByteLines(const QByteArray& bytes, qsizetype from,
                                                           Clean&& clean) {
    const char* const base = bytes.constData();
    const char* const end = base + bytes.size();
    if (!clean(QByteArrayView(base + from, end)))
        return std::nullopt;
    std::vector<LineStore::Span> spans = guessSpans(base + from, end);
    forEachByteLine(base + from, end, [&](const char* p, const char* e) {
        spans.push_back({qsizetype(p - base), qsizetype(e - base)});
        return true;
    });
    return spans;
}

// Well-formed UTF-8, noting whether every character also has its own code page sequence
// (ansi::utf8RoundTrips): the cut then writes its result lines straight in the code page.
struct Utf8Check {
    bool fitsCodePage = true;
    bool operator()(QByteArrayView text) {
        if (ansi::utf8RoundTrips(text))
            return true; // round-tripping text is well-formed
        fitsCodePage = false;
        return ansi::isCleanUtf8(text);
    }
};

// The same over UTF-16 units of bytes[from..] (from even); spans are byte offsets.
std::vector<LineStore::Span> utf16LineSpans(const QByteArray& bytes, qsizetype from) {
    const char16_t* const base = reinterpret_cast<const char16_t*>(bytes.constData());
    const qsizetype count = bytes.size() / 2;
    std::vector<LineStore::Span> spans = reserveSpans(base + from / 2, base + count);
    qsizetype i = from / 2;
    while (i < count) {
        qsizetype j = i;
        while (j < count && base[j] != u'\r' && base[j] != u'\n')
            ++j;
        spans.push_back({i * 2, j * 2});
        if (j == count)
            break;
        i = j + 1;
        if (base[j] == u'\r' && i < count && base[i] == u'\n')
            ++i;
    }
    return spans;
}

// Decodes `text` to UTF-16 in machine order, piece by piece, straight into one buffer:
// a whole-file QString and a copy of it would touch three times the memory. Pieces end
// after a line feed, which is a character of its own in code page 949 and in UTF-8 (never
// part of a valid sequence, and never taken into an invalid one), so decoding in pieces
// gives exactly what decoding the whole text gives. Neither decoder makes more UTF-16
// units than it reads bytes.
template <typename Decode> QByteArray decodeInPieces(QByteArrayView text, Decode decode) {
    constexpr qsizetype Piece = qsizetype(1) << 20;
    QByteArray out(text.size() * 2, Qt::Uninitialized);
    adviseHugePages(out.data(), out.size());
    qsizetype written = 0;
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype cut = text.size();
        if (text.size() - pos > Piece) {
            const char* p = text.data();
            const void* lf = std::memchr(p + pos + Piece, '\n', size_t(text.size() - pos - Piece));
            if (lf != nullptr)
                cut = static_cast<const char*>(lf) - p + 1;
        }
        const QString piece = decode(text.sliced(pos, cut - pos));
        if (written + piece.size() * 2 > out.size())
            out.resize(written + piece.size() * 2); // not expected, but never overrun
        std::memcpy(out.data() + written, piece.utf16(), size_t(piece.size()) * 2);
        written += piece.size() * 2;
        pos = cut;
    }
    out.truncate(written);
    return out;
}

LineStore utf16Store(QByteArray bytes, qsizetype from) {
    std::vector<LineStore::Span> spans = utf16LineSpans(bytes, from);
    return LineStore(Encoding::Utf16, std::move(bytes), std::move(spans));
}

// UTF-16 after a byte-order mark of `mark` bytes (0 for a piece of the text), turned into
// machine order in place. A last odd byte cannot form a unit: like Qt's one-shot
// (stateless) decoder, it becomes U+FFFD.
LineStore utf16Source(QByteArray bytes, qsizetype mark, bool bigEndian) {
    const bool odd = bytes.size() % 2 != 0;
    if (odd)
        bytes.chop(1);
    const bool swap = bigEndian != (Q_BYTE_ORDER == Q_BIG_ENDIAN);
    if (swap) {
        char* p = bytes.data();
        char* const end = p + bytes.size();
        for (p += mark; p < end; p += 2)
            std::swap(p[0], p[1]);
    }
    if (odd) {
        const char16_t replacement = 0xFFFD;
        bytes.append(reinterpret_cast<const char*>(&replacement), 2);
    }
    // The mark stays in the buffer; the lines start after it, at an even offset.
    return utf16Store(std::move(bytes), mark);
}

// How the file's text is laid out: its byte-order mark and the size of a code unit.
struct Layout {
    qsizetype mark = 0; // bytes of the byte-order mark
    int unit = 1;
    bool bigEndian = false;
    bool utf8 = false;
};

Layout layoutOf(QByteArrayView head) {
    if (head.startsWith("\xFF\xFE"))
        return {2, 2, false, false};
    if (head.startsWith("\xFE\xFF"))
        return {2, 2, true, false};
    if (head.startsWith("\xEF\xBB\xBF"))
        return {3, 1, false, true};
    return {};
}

char16_t unitAt(const char* p, const Layout& layout) {
    if (layout.unit == 1)
        return char16_t(uchar(*p));
    return layout.bigEndian ? char16_t(uchar(p[0]) << 8 | uchar(p[1]))
                            : char16_t(uchar(p[1]) << 8 | uchar(p[0]));
}

// The length of text[0..len) up to and with its last line break; a CR at the very end does
// not count yet, as its LF may follow, unless `crEnds` (what follows it is known not to be
// an LF).
qint64 wholeLinesLength(const char* text, qint64 len, const Layout& layout, bool crEnds = false) {
    qint64 i = len - len % layout.unit - layout.unit;
    bool lastUnit = !crEnds;
    for (; i >= 0; i -= layout.unit, lastUnit = false) {
        const char16_t c = unitAt(text + i, layout);
        if (c == u'\n' || (c == u'\r' && !lastUnit))
            return i + layout.unit;
    }
    return 0;
}

// Where a piece of text[0..len) ends: after its last LF, so that the decoding of a piece is
// exactly that of the same bytes within the whole text (an LF is a character of its own in
// every encoding read here, never part of another); after a lone CR where a piece has no
// LF; 0 when it has no line break at all.
qint64 pieceLength(const char* text, qint64 len, const Layout& layout) {
    if (layout.unit == 1) {
        if (const void* lf = ::memrchr(text, '\n', size_t(len)))
            return static_cast<const char*>(lf) - text + 1;
    } else {
        for (qint64 i = len - len % 2 - 2; i >= 0; i -= 2)
            if (unitAt(text + i, layout) == u'\n')
                return i + 2;
    }
    return wholeLinesLength(text, len, layout);
}

QByteArray readAt(int fd, qint64 from, qint64 len) {
    QByteArray out(len, Qt::Uninitialized);
    out.truncate(readFileAt(fd, from, out.data(), len));
    return out;
}

// How much of `bytes`, read from `pos` on, is whole lines: where it holds no line break and
// `stop` is further, it is read on until one (a line longer than the piece makes the piece
// longer), or to `stop`. Throws Error("Failed to Load Stream") on a short read.
qint64 wholeLinesReadOn(int fd, qint64 pos, qint64 stop, QByteArray& bytes, const Layout& layout) {
    qint64 len = bytes.size();
    while (pos + bytes.size() < stop) {
        len = pieceLength(bytes.constData(), bytes.size(), layout);
        if (len > 0)
            break;
        const QByteArray more =
            readAt(fd, pos + bytes.size(), std::min(stop - pos - bytes.size(), bytes.size()));
        if (more.isEmpty())
            throw Error(QStringLiteral("Failed to Load Stream"));
        bytes.append(more);
        len = bytes.size();
    }
    return len;
}

// As readAt, into a buffer that a piece read before left (BufferReuse): pages taken again
// cost far less than fresh ones, piece after piece.
QByteArray readPieceAt(int fd, qint64 from, qint64 len) {
    QByteArray out = bulkBuffer(len);
    adviseHugePages(out.data(), out.size());
    out.truncate(readFileAt(fd, from, out.data(), len));
    return out;
}

QString openFailure(const QString& path, const QString& reason) {
    return QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason);
}

// Only a regular file is read: a FIFO or a device could keep the read waiting forever.
void refuseSpecialFile(const QString& path, FileKind kind) {
    if (kind != FileKind::Regular && kind != FileKind::Missing && kind != FileKind::Folder)
        throw SourceRefused(openFailure(path, notRegularFileText(kind)));
}

// The lines of `bytes`, laid out as `layout` says, its byte-order mark (layout.mark bytes)
// in front.
LineStore linesOfText(QByteArray bytes, const Layout& layout, SourcePath path) {
    if (layout.unit == 2)
        return utf16Source(std::move(bytes), layout.mark, layout.bigEndian);
    if (layout.utf8) {
        const QByteArrayView text = QByteArrayView(bytes).sliced(layout.mark);
        Utf8Check check;
        if (path == SourcePath::Auto) {
            if (auto spans = cleanByteLines(bytes, layout.mark, check))
                return LineStore(Encoding::Utf8, std::move(bytes), std::move(*spans),
                                 check.fitsCodePage);
        }
        return utf16Store(
            decodeInPieces(text, [](QByteArrayView piece) { return decodeUtf8Text(piece); }), 0);
    }
    if (path == SourcePath::Auto) {
        if (auto spans = cleanByteLines(bytes, 0, ansi::isCleanAnsi))
            return LineStore(Encoding::Ansi, std::move(bytes), std::move(*spans));
    }
    return utf16Store(
        decodeInPieces(bytes, [](QByteArrayView piece) { return ansi::decode(piece); }), 0);
}

} // namespace

qint64 sourcePieceBytes() {
    bool ok = false;
    const qint64 set = qEnvironmentVariableIntValue("PQ_SOURCE_PIECE_BYTES", &ok);
    return ok && set > 0 ? set : qint64(3) << 20;
}

LineStore linesOfSourceText(QByteArray text, QByteArrayView head, SourcePath path) {
    Layout layout = layoutOf(head);
    layout.mark = 0;
    return linesOfText(std::move(text), layout, path);
}

LineStore linesFromSourceBytes(QByteArray bytes, SourcePath path) {
    const Layout layout =
        layoutOf(QByteArrayView(bytes).first(std::min<qsizetype>(bytes.size(), 3)));
    return linesOfText(std::move(bytes), layout, path);
}

SourceFile::SourceFile(const QString& path, SourcePath decode) : m_path(path) {
    openFile(path, false);
    try {
        read(0, false, decode);
        qint64 end = 0;
        m_lines = readPiece(m_textStart, m_end, m_end, &end, decode);
    } catch (...) {
        ::close(m_fd);
        throw;
    }
}

SourceFile::SourceFile(const QString& path, OpenOnly options) : m_path(path) {
    openFile(path, options.whileWritten);
}

void SourceFile::openFile(const QString& path, bool whileWritten) {
    NativeFile file;
    if (const int rc = file.open(path, Access::Read, Disposition::OpenExisting, Share::Read);
        rc != 0) {
        refuseSpecialFile(path, fileKindAt(path)); // a socket cannot even be opened
        if (rc == code::SharingViolation)
            throw SourceBusy(openFailure(path, systemMessage(rc)));
        throw Error(openFailure(path, systemMessage(rc)));
    }
    refuseSpecialFile(path, fileKindOfHandle(file.handle()));
    // The descriptor kept shares the open file, and so its shared lock; the lease is taken
    // on it, as the lease-break signal names the descriptor the lease was taken on.
    m_fd = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    if (m_fd < 0)
        throw Error(QStringLiteral("Failed to Load Stream"));
    file.close();
    const auto fail = [this](auto error) {
        ::close(m_fd);
        m_fd = -1;
        return error;
    };
    // A writer that takes no lock is refused the same way as one that takes it.
    const Lease lease = takeReadLease(m_fd);
    if (lease == Lease::WriterPresent && !whileWritten)
        throw fail(SourceBusy(openFailure(path, systemMessage(code::SharingViolation))));
    m_leased = lease == Lease::Held;
    m_writerPresent = lease == Lease::WriterPresent;
    struct statx sx {};
    if (::statx(m_fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        throw fail(Error(QStringLiteral("Failed to Load Stream")));
    m_device = quint64(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    m_inode = quint64(sx.stx_ino);
    // The birth time tells a new file that reuses the inode of a deleted one apart.
    const qint64 born = (sx.stx_mask & STATX_BTIME)
                            ? qint64(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec
                            : 0;
    m_bornKnown = born != 0;
    m_identity = QByteArray::number(m_device, 16) + ':' + QByteArray::number(m_inode, 16) + ':' +
                 QByteArray::number(born, 16);
    m_size = qint64(sx.stx_size);
    m_modified = qint64(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
}

SourceFile::~SourceFile() {
    if (m_fd >= 0)
        ::close(m_fd); // gives the lease and the lock back
}

void SourceFile::read(qint64 from, bool wholeLinesOnly, SourcePath /*decode*/) {
    m_head = readAt(m_fd, 0, 3);
    const Layout layout = layoutOf(m_head);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        throw Error(QStringLiteral("Failed to Load Stream"));
    m_size = qint64(st.st_size);
    m_modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (from <= layout.mark || from > m_size)
        from = 0;
    // A writer let in before this point may have left its last line half written; one that
    // asks later is looked for when the last piece is read.
    if (writerWaiting())
        wholeLinesOnly = true;
    m_wholeLinesOnly = wholeLinesOnly;
    qint64 textStart = std::min<qint64>(layout.mark, m_size);
    if (from > 0) {
        // Whether the last line converted ended in a CR whose LF came later: that LF belongs
        // to the line converted.
        textStart = from;
        const QByteArray around = readAt(m_fd, from - layout.unit, 2 * layout.unit);
        if (around.size() == 2 * layout.unit && unitAt(around.constData(), layout) == u'\r' &&
            unitAt(around.constData() + layout.unit, layout) == u'\n')
            textStart += layout.unit;
    }
    m_start = from;
    m_textStart = textStart;
    m_end = m_size;
    if (wholeLinesOnly) {
        // The last line break, looked for from the end back, a few pages at a time.
        constexpr qint64 Look = qint64(64) << 10;
        m_end = textStart;
        for (qint64 to = m_size; to > textStart;) {
            qint64 at = std::max(textStart, to - Look);
            at -= (at - textStart) % layout.unit;
            const QByteArray bytes = readAt(m_fd, at, to - at);
            if (bytes.size() != to - at)
                throw Error(QStringLiteral("Failed to Load Stream"));
            if (const qint64 len =
                    wholeLinesLength(bytes.constData(), bytes.size(), layout, to < m_size)) {
                m_end = at + len;
                break;
            }
            to = at;
        }
    }
    m_lines.reset();
}

SharedLines SourceFile::piece(qint64 pos, qint64 stop, qint64* pieceEnd, SourcePath decode,
                              qint64* pieceBegin) {
    return readPiece(pos, stop, sourcePieceBytes(), pieceEnd, decode, pieceBegin);
}

qint64 SourceFile::pieceEndAt(qint64 pos, qint64 stop) const {
    constexpr qint64 Window = qint64(16) << 10;
    const Layout layout = layoutOf(m_head);
    const qint64 most = sourcePieceBytes();
    // readText reads [pos, pos + most) and ends the piece after its last LF, where the range
    // stops short of `stop`: the same LF, looked for among the range's last bytes.
    if (layout.unit != 1 || pos <= m_textStart || pos + most >= std::min(stop, m_end))
        return -1;
    const qint64 from = std::max(pos - 1, pos + most - Window);
    const QByteArray bytes = readAt(m_fd, from, pos + most - from);
    if (bytes.size() != pos + most - from)
        throw Error(QStringLiteral("Failed to Load Stream"));
    // Just after an LF, the read takes `pos` as it is (no LF of a CR LF to step over).
    char before = from == pos - 1 ? bytes.front() : 0;
    if (from > pos - 1 && readFileAt(m_fd, pos - 1, &before, 1) != 1)
        throw Error(QStringLiteral("Failed to Load Stream"));
    if (before != '\n')
        return -1;
    // The piece's own bytes only, not the LF before it.
    const qsizetype own = qsizetype(std::max<qint64>(pos - from, 0));
    const void* lf = ::memrchr(bytes.constData() + own, '\n', size_t(bytes.size() - own));
    if (lf == nullptr)
        return -1;
    return from + (static_cast<const char*>(lf) - bytes.constData()) + 1;
}

SharedLines SourceFile::pieceTo(qint64 pos, qint64 end, qint64* pieceEnd, SourcePath decode,
                                qint64* pieceBegin) {
    return readPiece(pos, end, std::max<qint64>(end - pos, 1), pieceEnd, decode, pieceBegin);
}

bool SourceFile::spansAreOffsets(const LineStore& piece) const {
    return piece.encoding() != Encoding::Utf16 || layoutOf(m_head).unit == 2;
}

int SourceFile::openForViewing() const {
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
    return ::open(self.constData(), O_RDONLY | O_CLOEXEC);
}

SharedLines SourceFile::readPiece(qint64 pos, qint64 stop, qint64 most, qint64* pieceEnd,
                                  SourcePath decode, qint64* pieceBegin) {
    QByteArray bytes;
    const qint64 begin = readText(pos, stop, most, pieceEnd, bytes);
    if (pieceBegin != nullptr)
        *pieceBegin = begin;
    Layout text = layoutOf(m_head);
    text.mark = 0; // the file's mark told the encoding; the piece is text only
    return std::make_shared<const LineStore>(linesOfText(std::move(bytes), text, decode));
}

qint64 SourceFile::pieceText(qint64 pos, qint64 stop, qint64* pieceEnd, QByteArray& text,
                             qint64 most) {
    return readText(pos, stop, std::min(most, sourcePieceBytes()), pieceEnd, text);
}

qint64 SourceFile::lineStartFrom(qint64 pos, qint64 stop) const {
    constexpr qint64 Window = qint64(64) << 10;
    std::vector<char> buffer(size_t(Window + 1));
    char* const window = buffer.data();
    while (pos < stop) {
        const qint64 want = std::min(Window + 1, stop - pos);
        const qint64 got = readFileAt(m_fd, pos, window, want);
        if (got < want)
            throw Error(QStringLiteral("Failed to Load Stream"));
        // One byte more than is looked at, for the LF after a CR that ends the window.
        const qint64 seen = std::min(got, Window);
        if (const char* at = findLineBreak(window, window + seen); at != window + seen) {
            const qint64 i = at - window;
            if (window[i] == '\r' && i + 1 < got && window[i + 1] == '\n')
                return pos + i + 2;
            if (window[i] == '\r' && i + 1 == got)
                return stop; // the CR ends the range: its LF may be beyond it
            return pos + i + 1;
        }
        pos += seen;
    }
    return stop;
}

qint64 SourceFile::lookText(qint64 pos, qint64 stop, qint64 most, QByteArray& text) const {
    const qint64 want = std::max<qint64>(std::min(stop - pos, most), 0);
    text.resize(want);
    text.truncate(readFileAt(m_fd, pos, text.data(), want));
    if (text.size() < want)
        throw Error(QStringLiteral("Failed to Load Stream"));
    const Layout layout = layoutOf(m_head);
    const qint64 len = wholeLinesReadOn(m_fd, pos, stop, text, layout);
    text.truncate(len);
    return pos + len;
}

bool SourceFile::textInBytes() const {
    return layoutOf(m_head).unit == 1;
}

qint64 SourceFile::readText(qint64 pos, qint64 stop, qint64 most, qint64* pieceEnd,
                            QByteArray& bytes) {
    const Layout layout = layoutOf(m_head);
    const auto failed = [] { return Error(QStringLiteral("Failed to Load Stream")); };
    stop = std::min(stop, m_end);
    pos = std::max(pos, m_textStart);
    if (pos > m_textStart && pos < stop) {
        // The LF of a CR LF whose CR ended the bytes taken before (the file ended there then).
        const QByteArray around = readAt(m_fd, pos - layout.unit, 2 * layout.unit);
        if (around.size() == 2 * layout.unit && unitAt(around.constData(), layout) == u'\r' &&
            unitAt(around.constData() + layout.unit, layout) == u'\n')
            pos += layout.unit;
    }
    qint64 len = 0;
    try {
        const qint64 want = std::max<qint64>(std::min(stop - pos, most), 0);
        if (bytes.isEmpty()) {
            bytes = readPieceAt(m_fd, pos, want);
        } else {
            // A buffer of the caller's, taken again piece after piece.
            bytes.resize(want);
            bytes.truncate(readFileAt(m_fd, pos, bytes.data(), want));
        }
        if (pos + bytes.size() < std::min(stop, pos + most))
            throw failed();
        len = wholeLinesReadOn(m_fd, pos, stop, bytes, layout);
        // A writer let in while the file was read may have left its last line half written.
        if (pos + len == m_end && !m_wholeLinesOnly && writerWaiting()) {
            m_wholeLinesOnly = true;
            len = wholeLinesLength(bytes.constData(), len, layout);
            m_end = pos + len;
        }
        bytes.truncate(len);
        *pieceEnd = pos + len;
        return pos;
    } catch (const std::bad_alloc&) {
        // Only a line longer than the memory left can do that: it stays, and is said.
        throw SourceRefused(openFailure(
            m_path, QStringLiteral("A line of the file is too long to read: more than %1 "
                                   "bytes, and the memory ran out while reading it.")
                        .arg(qint64(bytes.size()))));
    }
}

bool SourceFile::writerWaiting() const {
    return m_leased && leaseBroken(m_fd);
}

void SourceFile::releaseLease() {
    if (m_leased)
        pq::releaseLease(m_fd);
    m_leased = false;
}

bool SourceFile::retakeLease() {
    m_leased = takeReadLease(m_fd) == Lease::Held;
    return m_leased;
}

int SourceFile::deleteIfUnchanged() {
    m_orphaned = false;
    const auto sameAsRead = [this](const struct stat& st) {
        return quint64(st.st_dev) == m_device && quint64(st.st_ino) == m_inode &&
               qint64(st.st_size) == m_size &&
               qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == m_modified;
    };
    struct stat held {};
    if (::fstat(m_fd, &held) != 0 || !sameAsRead(held))
        return code::SharingViolation; // written to by a program that ignores sharing
    // A writer that opened the file (or waits to) since it was read would write into a
    // deleted file: the file stays, and its next conversion starts after what was read.
    if (writerWaiting())
        return code::SharingViolation;
    if (m_path.size() > MaxPathLength)
        return code::PathNotFound;
    const QByteArray native = QFile::encodeName(m_path);
    struct stat named {};
    if (::stat(native.constData(), &named) != 0)
        return codeFromErrno(errno);
    if (!sameAsRead(named))
        return code::SharingViolation; // another file now stands under the path
    // Nothing between the check and the unlink, so the window in which another file can
    // be renamed into place stays as short as two system calls. Writers cannot change the
    // file meanwhile: we still hold it open with its lock and lease.
    if (::unlink(native.constData()) != 0)
        return codeFromErrno(errno);
    // A writer that found the file by its name just before the unlink may be waiting on
    // the lease to open it: what it writes goes into the file we still hold.
    m_deleted = true;
    m_orphaned = writerWaiting();
    return 0;
}

} // namespace pq
