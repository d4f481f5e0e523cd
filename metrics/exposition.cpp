/*
 * Renders one snapshot of run figures and program facts into a single byte array, family after
 * family. exposition() owns that buffer; Text holds a reference to it and remembers the current
 * family's name, so family() has to run before the sample() or histogram() calls that belong to
 * it. The per-site labels are built once and share their index with figures.sites. Nothing is kept
 * between calls.
 */
#include "exposition.h"

#include <QLocale>

namespace pq {

namespace {

// These strings go out as label values, so changing one starts a new time series. The return after
// the switch covers a value outside the enumerators.
const char* stateName(RunFigures::State state) {
    switch (state) {
    case RunFigures::State::Delivering:
        return "delivering";
    case RunFigures::State::Waiting:
        return "waiting";
    case RunFigures::State::Failing:
        return "failing";
    case RunFigures::State::NotInRun:
        return "not_in_run";
    case RunFigures::State::NotLookedAt:
        return "not_looked_at";
    }
    return "not_looked_at";
}

// Kept by hand in step with the enum: a site in a state left out here would show 0 for every
// state.
constexpr RunFigures::State AllStates[] = {
    RunFigures::State::Delivering, RunFigures::State::Waiting, RunFigures::State::Failing,
    RunFigures::State::NotInRun, RunFigures::State::NotLookedAt};

// The shortest digits that read back as the same double, in the C locale whatever the system's:
// 0.5 gives "0.5".
QByteArray number(double value) {
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// Appends the samples of one family after its HELP and TYPE lines.
class Text {
public:
    explicit Text(QByteArray& out) : m_out(out) {}

    // Keeps the pointer, not a copy, so the name must outlive the family's samples. The help text
    // goes out unescaped: it must hold no line feed or backslash.
    void family(const char* name, const char* type, const char* help) {
        m_name = name;
        m_out += "# HELP ";
        m_out += name;
        m_out += ' ';
        m_out += help;
        m_out += "\n# TYPE ";
        m_out += name;
        m_out += ' ';
        m_out += type;
        m_out += '\n';
    }
    // `labels`: the inside of the braces, already escaped; empty for none.
    void sample(const QByteArray& labels, const QByteArray& value, const char* suffix = "") {
        m_out += m_name;
        m_out += suffix;
        if (!labels.isEmpty()) {
            m_out += '{';
            m_out += labels;
            m_out += '}';
        }
        m_out += ' ';
        m_out += value;
        m_out += '\n';
    }
    // Turns counts per bucket into the running totals the format wants: counts 2, 3, 1 go out as
    // 2, 5, 6. The +Inf bucket takes h.count instead of the running total, so it equals _count by
    // construction.
    void histogram(const DurationHistogram& h) {
        qint64 cumulative = 0;
        for (size_t i = 0; i < h.Bounds.size(); ++i) {
            cumulative += h.counts[i];
            sample("le=\"" + number(h.Bounds[i]) + '"', QByteArray::number(cumulative), "_bucket");
        }
        sample("le=\"+Inf\"", QByteArray::number(h.count), "_bucket");
        sample({}, number(h.sumSeconds), "_sum");
        sample({}, QByteArray::number(h.count), "_count");
    }

private:
    QByteArray& m_out;
    const char* m_name = "";
};

} // namespace

// One pass over the UTF-8 bytes, so an added backslash is not escaped again: a"b\c becomes
// a\"b\\c. Comparing single bytes works because no byte of a multi-byte character falls in the
// ASCII range.
QByteArray escapedLabelValue(QStringView value) {
    const QByteArray utf8 = value.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 8);
    for (const char c : utf8) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray exposition(const RunFigures& figures, const ProgramFacts& program) {
    QByteArray out;
    // An estimate that spares reallocations, not a limit: 10 sites reserve 18096 bytes.
    out.reserve(qsizetype(figures.sites.size()) * 1400 + 4096);
    Text text(out);

    // The labels of each site, escaped once.
    std::vector<QByteArray> labels;
    labels.reserve(figures.sites.size());
    for (const auto& site : figures.sites)
        labels.push_back("site=\"" + escapedLabelValue(site.name) + "\",slot=\"" +
                         QByteArray::number(site.slot) + '"');

    // Walks all sites once per family, because the format wants a family's samples together below
    // its header. The member pointer picks the counter; zeros are written too.
    const auto perSite = [&](const char* name, const char* type, const char* help,
                             qint64 RunFigures::Site::*field) {
        text.family(name, type, help);
        for (size_t i = 0; i < figures.sites.size(); ++i)
            text.sample(labels[i], QByteArray::number(figures.sites[i].*field));
    };
    perSite("pquellisardo_site_lines_delivered_total", "counter",
            "Result lines of the site that reached its result files on disk.",
            &RunFigures::Site::linesDelivered);
    perSite("pquellisardo_site_source_bytes_converted_total", "counter",
            "Bytes of the site's sources whose lines reached its result files.",
            &RunFigures::Site::bytesConverted);
    perSite("pquellisardo_site_conversions_total", "counter",
            "Conversions of the site that delivered lines.", &RunFigures::Site::conversions);
    perSite("pquellisardo_site_errors_total", "counter",
            "Errors of the site, every occurrence (the log writes a repeated one once a "
            "minute).",
            &RunFigures::Site::errors);

    text.family("pquellisardo_site_last_conversion_timestamp_seconds", "gauge",
                "When lines of the site last reached its result files, Unix time; absent "
                "while none did.");
    // A negative time means no conversion yet and yields no sample. Converting to double before
    // dividing keeps the milliseconds: 1500 gives 1.5.
    for (size_t i = 0; i < figures.sites.size(); ++i)
        if (figures.sites[i].lastConversionMs >= 0)
            text.sample(labels[i], number(double(figures.sites[i].lastConversionMs) / 1000));

    text.family("pquellisardo_site_state", "gauge",
                "How the site stands in the site list: 1 for its current state, 0 for the "
                "others.");
    // Writes every state for each site, so the state a site leaves drops to 0 in the next text
    // instead of vanishing.
    for (size_t i = 0; i < figures.sites.size(); ++i)
        for (const RunFigures::State state : AllStates)
            text.sample(labels[i] + ",state=\"" + stateName(state) + '"',
                        figures.sites[i].state == state ? "1" : "0");

    text.family("pquellisardo_site_source_held", "gauge",
                "1 when the site's source was open for writing by another program at the "
                "last look.");
    for (size_t i = 0; i < figures.sites.size(); ++i)
        text.sample(labels[i], figures.sites[i].sourceHeld ? "1" : "0");

    text.family("pquellisardo_cycles_total", "counter", "Cycles of the automatic run.");
    text.sample({}, QByteArray::number(figures.cycles));
    text.family("pquellisardo_cycle_duration_seconds", "histogram",
                "How long a cycle of the automatic run took.");
    text.histogram(figures.cycleTimes);
    text.family("pquellisardo_cycle_sync_duration_seconds", "histogram",
                "How long a cycle's shared sync of the result files took.");
    text.histogram(figures.syncTimes);
    text.family("pquellisardo_start_time_seconds", "gauge", "When the program started, Unix time.");
    text.sample({}, number(double(program.startMs) / 1000));
    text.family("pquellisardo_build_info", "gauge", "The program's version, as a label.");
    // The value is a constant 1; the information is in the label. The bytes pass through QString
    // because the escaping takes UTF-16.
    text.sample("version=\"" + escapedLabelValue(QString::fromUtf8(program.version)) + '"', "1");
    return out;
}

} // namespace pq
