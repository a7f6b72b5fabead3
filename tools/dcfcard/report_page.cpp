// The simulation report as one HTML page: inline SVG charts drawn here, no script, no style or
// font fetched, so that it opens the same on a machine without a network.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include "card.hpp"
#include "output.hpp"
#include "simulate.hpp"
#include "units.hpp"

namespace dcfcard {
namespace {

// What every page starts with; written when the page is opened, the rest when the run is done.
constexpr std::string_view kPageStart = "<!DOCTYPE html>\n";

constexpr double kWidth = 960, kHeight = 230;
constexpr double kLeft = 78, kRight = 24, kTop = 34, kBottom = 40;
// The most points one line carries: a year's drive is thinned to this many.
constexpr std::size_t kMaxPoints = 1500;

const char *const kCategoryColour[DCF_DB_NUM] = {"#1f6fb4", "#d62728", "#2ca02c", "#777777",
                                                 "#8c56b4"};
const char *const kCss =
    "body{font:14px/1.4 sans-serif;color:#222;margin:24px;max-width:1000px}"
    "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:22px 0 6px}"
    "table{border-collapse:collapse}td,th{padding:2px 10px;text-align:left;"
    "border-bottom:1px solid #ddd}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".bad{color:#b00}.ok{color:#070}svg{display:block}.axis{font-size:11px;fill:#444}"
    ".legend{font-size:12px}";

std::string escaped(std::string_view text) {
    std::string out;
    for (char c : printable(text)) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string number(double value, int decimals = 1) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A round step for about `ticks` ticks over `span`: 1, 2 or 5 times a power of ten.
double niceStep(double span, int ticks) {
    double raw = span / ticks;
    double power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (raw <= m * power) return m * power;
    }
    return 10 * power;
}

// A step of the time axis in minutes that a clock reads easily, at least `minutes`.
double timeStep(double minutes) {
    for (double step : {1, 2, 5, 10, 15, 20, 30, 60, 120, 180, 240, 360, 720, 1440}) {
        if (step >= minutes) return step;
    }
    return std::ceil(minutes / 1440) * 1440;
}

// The room a text takes on the page, reckoned generously (every glyph as wide as a digit and a
// bit more), so that the browser's own box lies inside it.
struct Box {
    double left, top, right, bottom;
    bool overlaps(const Box &o) const {
        return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
    }
};

constexpr double kAxisFont = 11, kLegendFont = 12;
constexpr double kRowStep = 15;  // one row of labels below the other
constexpr double kUnitX = 4;     // where the unit of the values axis starts

// The box of a text of `glyphs` characters shown (an entity counts as one).
Box textBox(double x, double baseline, std::size_t glyphs, const std::string &anchor, double font) {
    double width = static_cast<double>(glyphs) * font * 0.68 + 2;
    double left = anchor == "end" ? x - width : anchor == "middle" ? x - width / 2 : x;
    return {left, baseline - font, left + width, baseline + font * 0.35};
}

// A text of a chart and the places it may take, the preferred one first.
struct Label {
    std::string text;  // escaped, as written into the page
    std::size_t glyphs;
    std::string anchor;  // "start", "middle" or "end"
    std::string fill;
    std::string cssClass;
    std::vector<std::pair<double, double>> places;  // x, baseline
};

struct Series {
    std::string name;
    std::string colour;
    std::vector<std::pair<double, double>> points;  // minute, value
};

// One chart over the simulated time: lines, the parking phase shaded, the events marked (those
// kept and those lost), no two of its labels on each other.
class Chart {
  public:
    Chart(const SimReport &r, double yMax, std::string yUnit)
        : r_(r), xMax_(std::max(r.endMinute, 1.0)), yMax_(yMax > 0 ? yMax : 1), unit_(yUnit) {
        placed_.push_back(textBox(kUnitX, kTop - 8, unit_.size(), "start", kAxisFont));
    }

    double x(double minute) const { return kLeft + minute / xMax_ * (kWidth - kLeft - kRight); }
    double y(double value) const {
        return kHeight - kBottom - value / yMax_ * (kHeight - kTop - kBottom);
    }

    // A line through the samples, `width` wide: a line drawn first is drawn wider, so that one
    // drawn over it with the same values leaves it visible on both sides. A count keeps its
    // value until the next sample: drawn as steps.
    void line(const Series &s, double width, bool steps) {
        out_ << "<polyline class=\"" << (steps ? "steps" : "line") << "\" fill=\"none\" stroke=\""
             << s.colour << "\" stroke-width=\"" << number(width) << "\" points=\"";
        for (std::size_t i = 0; i < s.points.size(); ++i) {
            const auto &[minute, value] = s.points[i];
            if (steps && i > 0) {
                out_ << number(x(minute)) << "," << number(y(s.points[i - 1].second)) << " ";
            }
            out_ << number(x(minute)) << "," << number(y(value)) << " ";
        }
        out_ << "\"/>\n";
    }

    void bars(const std::vector<std::pair<double, double>> &bins, double binMinutes,
              const char *colour) {
        double w = std::max(1.0, x(binMinutes) - x(0) - 1);
        for (const auto &[minute, value] : bins) {
            if (value <= 0) continue;
            out_ << "<rect x=\"" << number(x(minute)) << "\" y=\"" << number(y(value))
                 << "\" width=\"" << number(w) << "\" height=\"" << number(y(0) - y(value))
                 << "\" fill=\"" << colour << "\"/>\n";
        }
    }

    // A dashed line across the chart at `value`, labelled at its right end, above the line or
    // else below it.
    void horizontal(double value, const std::string &label, const char *colour) {
        out_ << "<line x1=\"" << kLeft << "\" x2=\"" << kWidth - kRight << "\" y1=\""
             << number(y(value)) << "\" y2=\"" << number(y(value)) << "\" stroke=\"" << colour
             << "\" stroke-dasharray=\"6 3\"/>\n";
        double right = kWidth - kRight - 4;
        place({escaped(label),
               label.size(),
               "end",
               colour,
               "axis",
               {{right, y(value) - 4}, {right, y(value) + 13}}});
    }

    void legend(const std::vector<Series> &series) {
        double at = kLeft;
        for (const Series &s : series) {
            out_ << "<rect x=\"" << at << "\" y=\"8\" width=\"12\" height=\"12\" fill=\""
                 << s.colour << "\"/>\n";
            place({escaped(s.name), s.name.size(), "start", "#222", "legend", {{at + 16, 18}}});
            at += 30 + kLegendFont * 0.68 * static_cast<double>(s.name.size());
        }
    }

    std::string svg(const std::string &label) {
        std::ostringstream page;
        page << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
             << kHeight << "\" role=\"img\" aria-label=\"" << escaped(label) << "\">\n";
        page << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
        // The parking phase and the events first, so that the data is drawn over them; the
        // labels last, over the data.
        if (r_.drivingMinutes < r_.endMinute) {
            double from = x(r_.drivingMinutes), to = x(r_.endMinute);
            page << "<rect x=\"" << number(from) << "\" y=\"" << kTop << "\" width=\""
                 << number(to - from) << "\" height=\"" << kHeight - kTop - kBottom
                 << "\" fill=\"#efe7f7\"/>\n";
            // A narrow phase at the end of a long drive is labelled from its left.
            bool narrow = to - from < 60;
            place({narrow ? "parking &#9656;" : "parking", narrow ? 9u : 7u,
                   narrow ? "end" : "start", "#444", "axis", rows(narrow ? from - 4 : from + 4)});
        }
        for (double minute : r_.eventMinutes) mark(page, minute, "event", "#d62728", "3 3");
        for (double minute : r_.lostEventMinutes) mark(page, minute, "lost event", "#222", "1 2");
        axes(page);
        page << out_.str() << labels_.str() << "</svg>\n";
        return page.str();
    }

  private:
    // The places of a label at `x` in the rows from the top of the chart down.
    static std::vector<std::pair<double, double>> rows(double x) {
        std::vector<std::pair<double, double>> places;
        for (double baseline = kTop + 12; baseline < kHeight - kBottom - 4; baseline += kRowStep) {
            places.emplace_back(x, baseline);
        }
        return places;
    }

    // An event's dashed line over the whole height and its label in the first free row; a
    // label that finds no free row is left out, the line still marks the event.
    void mark(std::ostream &page, double minute, const std::string &what, const char *colour,
              const char *dashes) {
        std::string css = what == "event" ? "event" : "lost-event";
        page << "<line class=\"" << css << "\" x1=\"" << number(x(minute)) << "\" x2=\""
             << number(x(minute)) << "\" y1=\"" << kTop << "\" y2=\"" << kHeight - kBottom
             << "\" stroke=\"" << colour << "\" stroke-width=\"1\" stroke-dasharray=\"" << dashes
             << "\"/>\n";
        // Right of the line, or left of it where the label would leave the chart.
        bool fits = textBox(x(minute) + 2, 0, what.size(), "start", kAxisFont).right < kWidth;
        place({what, what.size(), fits ? "start" : "end", colour, "axis " + css,
               rows(fits ? x(minute) + 2 : x(minute) - 2)});
    }

    // Writes the label at the first of its places whose box meets no label placed before;
    // leaves it out when every place is taken.
    void place(const Label &label) {
        double font = label.cssClass == "legend" ? kLegendFont : kAxisFont;
        for (const auto &[px, baseline] : label.places) {
            Box box = textBox(px, baseline, label.glyphs, label.anchor, font);
            if (std::any_of(placed_.begin(), placed_.end(),
                            [&](const Box &o) { return o.overlaps(box); })) {
                continue;
            }
            placed_.push_back(box);
            labels_ << "<text class=\"" << label.cssClass << "\" x=\"" << number(px) << "\" y=\""
                    << number(baseline) << "\" text-anchor=\"" << label.anchor << "\" fill=\""
                    << label.fill << "\">" << label.text << "</text>\n";
            return;
        }
    }

    void axes(std::ostream &page) const {
        double bottom = kHeight - kBottom;
        page << "<line x1=\"" << kLeft << "\" x2=\"" << kWidth - kRight << "\" y1=\"" << bottom
             << "\" y2=\"" << bottom << "\" stroke=\"#444\"/>\n<line x1=\"" << kLeft << "\" x2=\""
             << kLeft << "\" y1=\"" << kTop << "\" y2=\"" << bottom << "\" stroke=\"#444\"/>\n";
        double yStep = niceStep(yMax_, 4);
        for (double v = 0; v <= yMax_ * 1.0001; v += yStep) {
            page << "<line x1=\"" << kLeft << "\" x2=\"" << kWidth - kRight << "\" y1=\""
                 << number(y(v)) << "\" y2=\"" << number(y(v))
                 << "\" stroke=\"#eee\"/><text class=\"axis\" x=\"" << kLeft - 6 << "\" y=\""
                 << number(y(v) + 4) << "\" text-anchor=\"end\">" << number(v, yStep < 1 ? 1 : 0)
                 << "</text>\n";
        }
        page << "<text class=\"axis\" x=\"" << kUnitX << "\" y=\"" << kTop - 8 << "\">"
             << escaped(unit_) << "</text>\n";
        double xStep = timeStep(xMax_ / 8);
        // The first tick starts at the origin, clear of the values axis' 0.
        for (double m = 0; m <= xMax_ * 1.0001; m += xStep) {
            page << "<text class=\"axis\" x=\"" << number(x(m)) << "\" y=\"" << bottom + 16
                 << "\" text-anchor=\"" << (m == 0 ? "start" : "middle") << "\">"
                 << hoursMinutes(m * 60) << "</text>\n";
        }
        page << "<text class=\"axis\" x=\"" << kWidth - kRight << "\" y=\"" << kHeight - 4
             << "\" text-anchor=\"end\">simulated time</text>\n";
    }

    const SimReport &r_;
    double xMax_, yMax_;
    std::string unit_;
    std::ostringstream out_;     // the data
    std::ostringstream labels_;  // the labels placed, written over the data
    std::vector<Box> placed_;
};

// Every k-th sample, the last one always, so that a long drive stays a light page.
std::vector<const Sample *> thinned(const std::vector<Sample> &timeline) {
    std::vector<const Sample *> kept;
    std::size_t stride = std::max<std::size_t>(1, (timeline.size() + kMaxPoints - 1) / kMaxPoints);
    for (std::size_t i = 0; i < timeline.size(); i += stride) kept.push_back(&timeline[i]);
    if (!timeline.empty() && kept.back() != &timeline.back()) kept.push_back(&timeline.back());
    return kept;
}

std::string freeSpaceChart(const SimReport &r) {
    constexpr double kMiBytes = 1024.0 * 1024.0;
    Series free{"free space", "#1f6fb4", {}};
    double top = static_cast<double>(r.cardBytes) / kMiBytes;
    for (const Sample *s : thinned(r.timeline)) {
        free.points.emplace_back(s->minute, static_cast<double>(s->freeBytes) / kMiBytes);
    }
    Chart chart(r, top, "MiB free");
    chart.line(free, 1.8, false);
    chart.horizontal(static_cast<double>(r.lowestFree) / kMiBytes,
                     "lowest " + humanBytes(r.lowestFree), "#b05000");
    return chart.svg("free space of the card over the drive");
}

std::string recordingsChart(const SimReport &r) {
    std::vector<Series> series;
    double top = 1;
    for (int db : kCardCategories) {
        Series s{categoryFolder(db), kCategoryColour[db], {}};
        for (const Sample *sample : thinned(r.timeline)) {
            s.points.emplace_back(sample->minute, static_cast<double>(sample->recordings[db]));
            top = std::max(top, static_cast<double>(sample->recordings[db]));
        }
        series.push_back(std::move(s));
    }
    Chart chart(r, top * 1.1, "recordings");
    for (std::size_t i = 0; i < series.size(); ++i) {
        chart.line(series[i], 1.8 + 2.2 * static_cast<double>(series.size() - 1 - i), true);
    }
    chart.legend(series);
    return chart.svg("recordings per category over the drive");
}

// Deletions per interval of a round length, no shorter than a clip.
std::string deletionsChart(const SimReport &r, int clipSeconds) {
    double end = std::max(r.endMinute, 1.0);
    double binMinutes = std::max(niceStep(end, 80), clipSeconds / 60.0);
    auto binCount = static_cast<std::size_t>(std::ceil(end / binMinutes));
    std::vector<std::pair<double, double>> bins(binCount);
    for (std::size_t i = 0; i < binCount; ++i) bins[i] = {binMinutes * static_cast<double>(i), 0};
    long before = 0;
    for (const Sample &s : r.timeline) {
        auto bin = std::min(binCount - 1,
                            static_cast<std::size_t>(std::max(0.0, s.minute - 1e-9) / binMinutes));
        bins[bin].second += static_cast<double>(s.deleted - before);
        before = s.deleted;
    }
    double top = 1;
    for (const auto &b : bins) top = std::max(top, b.second);
    std::string per = binMinutes < 1 ? std::to_string(std::lround(binMinutes * 60)) + " s"
                                     : hoursMinutes(binMinutes * 60);
    Chart chart(r, top * 1.1, "deleted per " + per);
    chart.bars(bins, binMinutes, "#e07b00");
    return chart.svg("loop deletions over the drive");
}

// "100us", "1ms", "10s": a power of ten of microseconds, as a tick of the latency axis reads it.
std::string decadeText(int decade) {
    if (decade < 0) return number(std::pow(10, decade), -decade) + "us";
    const char *units[] = {"us", "ms", "s"};
    int unit = std::min(decade / 3, 2);
    return std::to_string(std::lround(std::pow(10, decade - 3 * unit))) + units[unit];
}

// The p99 bars of the latency table on a log scale of whole decades, from the decade of the
// fastest call to that of the slowest: one slow call leaves the others readable.
class LatencyScale {
  public:
    static constexpr double kWidth = 240, kPad = 24;

    explicit LatencyScale(const std::vector<Latencies::Row> &rows) {
        double fastest = 1e300, slowest = 0;
        for (const auto &row : rows) {
            fastest = std::min(fastest, std::max(row.p99Micros, 1e-3));
            slowest = std::max(slowest, std::max(row.p99Micros, 1e-3));
        }
        if (rows.empty()) fastest = slowest = 1;
        first_ = static_cast<int>(std::floor(std::log10(fastest)));
        last_ = std::max(first_ + 1, static_cast<int>(std::ceil(std::log10(slowest))));
    }

    // Where a bar of `micros` ends; a value below the first decade ends at its start.
    double x(double micros) const {
        double decades = std::log10(std::max(micros, std::pow(10, first_))) - first_;
        return kPad + decades / (last_ - first_) * kWidth;
    }

    // The ticks, every decade or every k-th where they would crowd each other.
    std::string axis() const {
        std::ostringstream out;
        double perDecade = kWidth / (last_ - first_);
        int stride = static_cast<int>(std::ceil(48 / perDecade));
        out << "<svg class=\"latency-axis\" width=\"" << kWidth + 2 * kPad << "\" height=\"16\">";
        for (int d = first_; d <= last_; d += stride) {
            out << "<line x1=\"" << number(x(std::pow(10, d))) << "\" x2=\""
                << number(x(std::pow(10, d))) << "\" y1=\"13\" y2=\"16\" stroke=\"#444\"/>"
                << "<text class=\"axis\" x=\"" << number(x(std::pow(10, d)))
                << "\" y=\"11\" text-anchor=\"middle\">" << decadeText(d) << "</text>";
        }
        out << "</svg>";
        return out.str();
    }

    // The p99 bar of one row.
    std::string bar(double micros) const {
        std::ostringstream out;
        out << "<svg width=\"" << kWidth + 2 * kPad << "\" height=\"10\"><rect x=\"" << kPad
            << "\" width=\"" << number(std::max(1.0, x(micros) - kPad))
            << "\" height=\"10\" fill=\"#1f6fb4\"/></svg>";
        return out.str();
    }

  private:
    int first_ = 0, last_ = 1;
};

std::string latencyTable(const SimReport &r) {
    std::ostringstream out;
    std::vector<Latencies::Row> rows = r.latencies.rows();
    LatencyScale scale(rows);
    out << "<table id=\"latency\"><tr><th>library call</th><th class=\"n\">calls</th>"
           "<th class=\"n\">median us</th><th class=\"n\">p99 us</th><th class=\"n\">max us</th>"
           "<th>p99, log scale<br>"
        << scale.axis() << "</th></tr>\n";
    for (const auto &row : rows) {
        out << "<tr><td>" << escaped(row.name) << "</td><td class=\"n\">" << row.calls
            << "</td><td class=\"n\">" << number(row.medianMicros) << "</td><td class=\"n\">"
            << number(row.p99Micros) << "</td><td class=\"n\">" << number(row.maxMicros)
            << "</td><td>" << scale.bar(row.p99Micros) << "</td></tr>\n";
    }
    out << "</table>\n";
    return out.str();
}

}  // namespace

std::string htmlReport(const SimOptions &options, const SimReport &r) {
    std::ostringstream out;
    std::vector<std::string> heading = reportHeading(options, r);
    out << kPageStart
        << "<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<title>"
        << escaped(heading.front()) << "</title><style>" << kCss << "</style></head><body>\n";
    out << "<h1>Simulated drive</h1>\n";
    for (const std::string &line : heading)
        out << "<p class=\"heading\">" << escaped(line) << "</p>\n";
    bool clean = !r.failed();
    out << "<p id=\"outcome\" class=\"" << (clean ? "ok" : "bad") << "\">"
        << (clean ? "check: clean" : "check: problems or findings, listed below") << "</p>\n";
    if (!r.problems.empty() || !r.check.findings.empty() || !r.check.notes.empty()) {
        out << "<ul id=\"findings\">\n";
        for (const std::string &p : r.problems)
            out << "<li class=\"bad\">problem: " << escaped(p) << "</li>\n";
        for (const Finding &f : r.check.findings) {
            out << "<li class=\"bad\">" << kindName(f.kind) << ": " << escaped(f.text) << "</li>\n";
        }
        for (const Finding &f : r.check.notes) {
            out << "<li>note: " << kindName(f.kind) << ": " << escaped(f.text) << "</li>\n";
        }
        out << "</ul>\n";
    }
    out << "<table id=\"summary\">\n";
    for (const auto &[label, value] : reportRows(options, r)) {
        out << "<tr><td class=\"label\">" << escaped(label) << "</td><td class=\"value\">"
            << escaped(value) << "</td></tr>\n";
    }
    out << "</table>\n";
    out << "<h2>Free space</h2>\n" << freeSpaceChart(r);
    out << "<h2>Recordings per category</h2>\n" << recordingsChart(r);
    out << "<h2>Loop deletions</h2>\n" << deletionsChart(r, options.clipSeconds);
    out << "<h2>Latency of the library calls</h2>\n" << latencyTable(r);
    out << "</body></html>\n";
    return out.str();
}

void startHtmlReport(const SimOptions &options, const OutputFiles &files) {
    writeAll(files.report, kPageStart, "--report " + printable(options.reportPath));
}

void writeHtmlReport(const SimOptions &options, const SimReport &report, const OutputFiles &files) {
    if (files.report < 0) return;
    std::string page = htmlReport(options, report);
    writeAll(files.report, std::string_view(page).substr(kPageStart.size()),
             "--report " + printable(options.reportPath));
}

}  // namespace dcfcard
