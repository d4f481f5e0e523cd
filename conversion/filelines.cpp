#include "filelines.h"

#include "platform/fileio.h"
#include "sourcereader.h"

#include <algorithm>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace pq {

namespace {

// Lines per mark where a piece's spans are offsets in the file: a run read to show one line
// is this many lines, and the index of 8,000,000 lines is 125,000 marks.
constexpr qsizetype LinesPerMark = 64;
// What the runs read last may hold together; the newest stays whatever its size.
constexpr qsizetype KeptBytes = qsizetype(16) << 20;

const std::shared_ptr<const LineStore>& noLines() {
    static const auto none = std::make_shared<const LineStore>();
    return none;
}

// Closes `fd` on a thread of its own: where it is the last descriptor of a removed file (a
// deleted source, a result file removed by hand), the close gives the file's blocks back
// there and then, some 100 ms for 500 MB on ext4, and the views let go of what they show
// at the start of the next conversion.
void closeAside(int fd) {
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd); // no thread to be had
    }
}

} // namespace

FileLines::FileLines(int fd, QByteArray head) : m_fd(fd), m_head(std::move(head)) {}

FileLines::~FileLines() {
    if (m_fd >= 0)
        closeAside(m_fd);
}

qint64 FileLines::fileSize() const {
    struct stat st {};
    return ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : -1;
}

void FileLines::addPiece(qint64 begin, qint64 end, const LineStore& piece, bool byteSpans) {
    if (piece.isEmpty())
        return;
    // The mark that ended the pieces before gives way to this piece's first: a byte between
    // the two (the LF of a CR LF split by a conversion) belongs to no line.
    if (!m_marks.empty())
        m_marks.pop_back();
    const std::vector<LineStore::Span>& spans = piece.spans();
    if (byteSpans) {
        for (size_t k = 0; k < spans.size(); k += size_t(LinesPerMark))
            m_marks.push_back({begin + spans[k].begin, m_count + qsizetype(k)});
    } else {
        m_marks.push_back({begin, m_count}); // read and decoded as one, as it was converted
    }
    m_count += piece.lineCount();
    m_marks.push_back({end, m_count});
}

std::pair<std::shared_ptr<const LineStore>, qsizetype> FileLines::lineAt(qsizetype i) const {
    if (i < 0 || i >= m_count || m_marks.size() < 2)
        return {noLines(), 0};
    const auto next = std::upper_bound(m_marks.begin(), m_marks.end() - 1, i,
                                       [](qsizetype line, const Mark& m) { return line < m.line; });
    const size_t mark = size_t(next - m_marks.begin()) - 1;
    const qsizetype local = i - m_marks[mark].line;
    const auto found =
        std::find_if(m_runs.begin(), m_runs.end(), [mark](const Run& r) { return r.mark == mark; });
    if (found != m_runs.end()) {
        std::rotate(found, found + 1, m_runs.end());
    } else {
        const qint64 from = m_marks[mark].offset;
        QByteArray bytes(m_marks[mark + 1].offset - from, Qt::Uninitialized);
        bytes.truncate(readFileAt(m_fd, from, bytes.data(), bytes.size()));
        m_runs.push_back(
            {mark, std::make_shared<const LineStore>(linesOfSourceText(std::move(bytes), m_head))});
        qsizetype kept = 0;
        for (auto it = m_runs.rbegin(); it != m_runs.rend(); ++it) {
            kept += it->lines->bytes().size();
            if (kept > KeptBytes && it != m_runs.rbegin()) {
                m_runs.erase(m_runs.begin(), it.base());
                break;
            }
        }
    }
    const std::shared_ptr<const LineStore>& run = m_runs.back().lines;
    // A file changed in place since gives other lines: shown empty rather than wrong ones.
    if (local >= run->lineCount())
        return {noLines(), 0};
    return {run, local};
}

} // namespace pq
