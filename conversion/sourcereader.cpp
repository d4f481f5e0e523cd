#include "sourcereader.h"

#include "bulkmemory.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/filekind.h"
#include "platform/lease.h"
#include "platform/memorybudget.h"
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

// Room for the line spans of the bytes [p, end), judged by the lines of their first
// megabyte; push_back grows the table should the rest have shorter lines. Counting every
// line break first would read a file of hundreds of megabytes once more.
std::vector<LineStore::Span> guessSpans(const char* p, const char* end) {
    constexpr qsizetype Sample = qsizetype(1) << 20;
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

// Line spans of bytes[from..]: CR LF, a lone CR and a lone LF each end a line; the empty
// text after a last line break is no line. Each line is checked with `clean` as it is
// found, while it is in the cache: the file is read once, not once to check it and again
// to find its lines. None when a line fails the check. Line breaks are ASCII, never part
// of a character of the code page or of UTF-8, so checking the lines checks the text.
template <typename Clean>
std::optional<std::vector<LineStore::Span>> cleanByteLines(const QByteArray& bytes, qsizetype from,
                                                           Clean&& clean) {
    const char* const base = bytes.constData();
    const char* p = base + from;
    const char* const end = base + bytes.size();
    std::vector<LineStore::Span> spans = guessSpans(p, end);
    // memchr is far faster than a byte loop; the LF found last is reused until passed.
    const char* lf = nullptr;
    while (p < end) {
        if (lf == nullptr || lf < p) {
            lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (lf == nullptr)
                lf = end;
        }
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', size_t(lf - p)));
        const char* lineEnd = cr ? cr : lf;
        if (!clean(QByteArrayView(p, lineEnd - p)))
            return std::nullopt;
        spans.push_back({qsizetype(p - base), qsizetype(lineEnd - base)});
        if (lineEnd == end)
            break;
        p = lineEnd + 1;
        if (cr && p < end && *p == '\n')
            ++p;
    }
    return spans;
}

// Well-formed UTF-8, checked line by line, noting whether every character also has its
// own code page sequence (ansi::utf8RoundTrips): the cut then writes its result lines
// straight in the code page.
struct Utf8Check {
    bool fitsCodePage = true;
    bool operator()(QByteArrayView line) {
        if (fitsCodePage && ansi::utf8RoundTrips(line))
            return true; // round-tripping text is well-formed
        fitsCodePage = false;
        return ansi::isCleanUtf8(line);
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

// UTF-16 after a byte-order mark, turned into machine order in place. A last odd byte
// cannot form a unit: like Qt's one-shot (stateless) decoder, it becomes U+FFFD.
LineStore utf16Source(QByteArray bytes, bool bigEndian) {
    const bool odd = bytes.size() % 2 != 0;
    if (odd)
        bytes.chop(1);
    const bool swap = bigEndian != (Q_BYTE_ORDER == Q_BIG_ENDIAN);
    if (swap) {
        char* p = bytes.data();
        char* const end = p + bytes.size();
        for (p += 2; p < end; p += 2)
            std::swap(p[0], p[1]);
    }
    if (odd) {
        const char16_t replacement = 0xFFFD;
        bytes.append(reinterpret_cast<const char*>(&replacement), 2);
    }
    // The mark stays in the buffer; the lines start after it, at an even offset.
    return utf16Store(std::move(bytes), 2);
}

// The file from byte `from` to its end in one buffer, read in one call; a file that grows
// meanwhile is read on to its end.
bool readToEnd(int fd, qint64 from, QByteArray& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    out = bulkBuffer(std::max<qint64>(qint64(st.st_size) - from, 0));
    adviseHugePages(out.data(), out.size());
    touchPages(out.data(), out.size());
    const auto preadAll = [fd](char* buffer, qint64 len, qint64 at) -> qint64 {
        qint64 got = 0;
        while (got < len) {
            const ssize_t n = ::pread(fd, buffer + got, size_t(len - got), off_t(at + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            got += n;
        }
        return got;
    };
    const qint64 got = preadAll(out.data(), out.size(), from);
    if (got < 0)
        return false;
    out.truncate(got);
    // Grown meanwhile: read on in pieces (the buffer is not made larger ahead of need).
    char chunk[65536];
    for (;;) {
        const qint64 more = preadAll(chunk, sizeof chunk, from + out.size());
        if (more < 0)
            return false;
        if (more == 0)
            return true;
        out.append(chunk, more);
    }
}

// How the file's text is laid out: its byte-order mark and the size of a code unit.
struct Layout {
    qsizetype mark = 0; // bytes of the byte-order mark
    int unit = 1;
    bool bigEndian = false;
};

Layout layoutOf(QByteArrayView head) {
    if (head.startsWith("\xFF\xFE"))
        return {2, 2, false};
    if (head.startsWith("\xFE\xFF"))
        return {2, 2, true};
    if (head.startsWith("\xEF\xBB\xBF"))
        return {3, 1, false};
    return {};
}

char16_t unitAt(const char* p, const Layout& layout) {
    if (layout.unit == 1)
        return char16_t(uchar(*p));
    return layout.bigEndian ? char16_t(uchar(p[0]) << 8 | uchar(p[1]))
                            : char16_t(uchar(p[1]) << 8 | uchar(p[0]));
}

// The length of text[0..len) up to and with its last line break; a CR at the very end does
// not count yet, as its LF may follow.
qint64 wholeLinesLength(const char* text, qint64 len, const Layout& layout) {
    qint64 i = len - len % layout.unit - layout.unit;
    bool lastUnit = true;
    for (; i >= 0; i -= layout.unit, lastUnit = false) {
        const char16_t c = unitAt(text + i, layout);
        if (c == u'\n' || (c == u'\r' && !lastUnit))
            return i + layout.unit;
    }
    return 0;
}

QByteArray readAt(int fd, qint64 from, qint64 len) {
    QByteArray out(len, Qt::Uninitialized);
    qint64 got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, out.data() + got, size_t(len - got), off_t(from + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    out.truncate(got);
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

// A file this process cannot hold is refused before its buffer is allocated: under an
// address-space limit the allocation would fail, without one the kernel would end the
// program part way through.
void refuseTooLarge(const QString& path, qint64 size) {
    // A small read is taken without asking: a process that cannot spare that much is out of
    // memory whatever it reads, and the look (four system calls and a text to parse) would
    // otherwise be paid by every site at every tick.
    constexpr qint64 SmallRead = qint64(1) << 20;
    if (size <= SmallRead)
        return;
    const qint64 largest = largestReadableSource();
    if (largest >= 0 && size > largest)
        throw SourceRefused(
            openFailure(path, QStringLiteral("The file is too large to read: %1 bytes, and at "
                                             "most %2 bytes fit in the memory available now.")
                                  .arg(size)
                                  .arg(largest)));
}

} // namespace

qint64 largestReadableSource() {
    const qint64 budget = memoryBudget();
    return budget < 0 ? -1 : budget / BytesPerSourceByte;
}

LineStore linesFromSourceBytes(QByteArray bytes, SourcePath path) {
    const auto startsWith = [&bytes](const char* mark, qsizetype len) {
        return bytes.size() >= len && std::memcmp(bytes.constData(), mark, size_t(len)) == 0;
    };
    if (startsWith("\xFF\xFE", 2))
        return utf16Source(std::move(bytes), false);
    if (startsWith("\xFE\xFF", 2))
        return utf16Source(std::move(bytes), true);
    if (startsWith("\xEF\xBB\xBF", 3)) {
        const QByteArrayView text = QByteArrayView(bytes).sliced(3);
        Utf8Check check;
        if (path == SourcePath::Auto) {
            if (auto spans = cleanByteLines(bytes, 3, check))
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

SourceFile::SourceFile(const QString& path, SourcePath decode) : m_path(path) {
    openFile(path, false);
    try {
        read(0, false, decode);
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

void SourceFile::read(qint64 from, bool wholeLinesOnly, SourcePath decode) {
    const QByteArray head = readAt(m_fd, 0, 3);
    const Layout layout = layoutOf(head);
    if (from <= layout.mark)
        from = 0;
    // A resumed read starts a unit early, to see whether the last line converted ended in
    // a CR whose LF came later: that LF belongs to the line converted.
    const qint64 readFrom = from > 0 ? from - layout.unit : 0;
    // A file this process cannot hold is refused before its buffer is allocated.
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        throw Error(QStringLiteral("Failed to Load Stream"));
    refuseTooLarge(m_path, qint64(st.st_size) - readFrom);
    QByteArray bytes;
    try {
        if (!readToEnd(m_fd, readFrom, bytes) || ::fstat(m_fd, &st) != 0)
            throw Error(QStringLiteral("Failed to Load Stream"));
    } catch (const std::bad_alloc&) {
        // The memory ran out all the same (it was taken meanwhile): refused like the above.
        throw SourceRefused(openFailure(
            m_path, QStringLiteral("The file is too large to read: %1 bytes, and the memory ran "
                                   "out while reading it.")
                        .arg(qint64(st.st_size))));
    }
    m_size = readFrom + bytes.size();
    m_modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A writer let in while the file was read may have left its last line half written;
    // one that asks only after this point cannot have written any of what was read.
    if (writerWaiting())
        wholeLinesOnly = true;
    qsizetype textFrom = layout.mark;
    if (from > 0) {
        textFrom = layout.unit;
        if (bytes.size() >= 2 * layout.unit && unitAt(bytes.constData(), layout) == u'\r' &&
            unitAt(bytes.constData() + layout.unit, layout) == u'\n')
            textFrom += layout.unit;
    }
    textFrom = std::min(textFrom, bytes.size());
    qint64 textLen = bytes.size() - textFrom;
    if (wholeLinesOnly)
        textLen = wholeLinesLength(bytes.constData() + textFrom, textLen, layout);
    m_start = from;
    m_end = readFrom + textFrom + textLen;
    bytes.truncate(textFrom + textLen);
    if (from > 0) {
        // The text read on, after the file's own byte-order mark, which chooses its decoding.
        if (layout.mark == 0) {
            bytes.remove(0, textFrom);
        } else {
            QByteArray text = head.left(layout.mark);
            text.append(bytes.constData() + textFrom, textLen);
            bytes = std::move(text);
        }
    }
    const qsizetype held = bytes.size();
    try {
        m_lines = std::make_shared<const LineStore>(linesFromSourceBytes(std::move(bytes), decode));
    } catch (const std::bad_alloc&) {
        throw SourceRefused(openFailure(
            m_path, QStringLiteral("The file is too large to read: %1 bytes, and the memory ran "
                                   "out while reading it.")
                        .arg(qint64(held))));
    }
}

SharedLines SourceFile::linesFrom(qint64 from, SourcePath decode) const {
    if (from <= m_start)
        return m_lines;
    const QByteArray head = readAt(m_fd, 0, 3);
    QByteArray bytes = head.left(layoutOf(head).mark);
    const QByteArray text = readAt(m_fd, from, m_end - from);
    if (text.size() != m_end - from)
        throw Error(QStringLiteral("Failed to Load Stream"));
    bytes += text;
    return std::make_shared<const LineStore>(linesFromSourceBytes(std::move(bytes), decode));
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
