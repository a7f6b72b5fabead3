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

// "1h30", "45m" for a tick of the time axis.
std::string clock(double minutes) {
    auto total = std::lround(minutes);
    if (total < 60) return std::to_string(total) + "m";
    char text[32];
    std::snprintf(text, sizeof text, "%ldh%02ld", total / 60, total % 60);
    return text;
}

struct Series {
    std::string name;
    std::string colour;
    std::vector<std::pair<double, double>> points;  // minute, value
};

// One chart over the simulated time: lines, the parking phase shaded, the events marked.
class Chart {
  public:
    Chart(const SimReport &r, double yMax, std::string yUnit)
        : r_(r), xMax_(std::max(r.endMinute, 1.0)), yMax_(yMax > 0 ? yMax : 1), unit_(yUnit) {}

    double x(double minute) const { return kLeft + minute / xMax_ * (kWidth - kLeft - kRight); }
    double y(double value) const {
        return kHeight - kBottom - value / yMax_ * (kHeight - kTop - kBottom);
    }

    void line(const Series &s) {
        out_ << "<polyline fill=\"none\" stroke=\"" << s.colour
             << "\" stroke-width=\"1.8\" points=\"";
        for (const auto &[minute, value] : s.points) {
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

    void horizontal(double value, const std::string &label, const char *colour) {
        out_ << "<line x1=\"" << kLeft << "\" x2=\"" << kWidth - kRight << "\" y1=\""
             << number(y(value)) << "\" y2=\"" << number(y(value)) << "\" stroke=\"" << colour
             << "\" stroke-dasharray=\"6 3\"/>\n<text class=\"axis\" x=\"" << kWidth - kRight - 4
             << "\" y=\"" << number(y(value) - 4) << "\" text-anchor=\"end\" fill=\"" << colour
             << "\">" << escaped(label) << "</text>\n";
    }

    void legend(const std::vector<Series> &series) {
        double at = kLeft;
        for (const Series &s : series) {
            out_ << "<rect x=\"" << at << "\" y=\"8\" width=\"12\" height=\"12\" fill=\""
                 << s.colour << "\"/><text class=\"legend\" x=\"" << at + 16 << "\" y=\"18\">"
                 << escaped(s.name) << "</text>\n";
            at += 30 + 8 * static_cast<double>(s.name.size());
        }
    }

    std::string svg(const std::string &label) {
        std::ostringstream page;
        page << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
             << kHeight << "\" role=\"img\" aria-label=\"" << escaped(label) << "\">\n";
        page << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
        // The parking phase and the events first, so that the data is drawn over them.
        if (r_.drivingMinutes < r_.endMinute) {
            page << "<rect x=\"" << number(x(r_.drivingMinutes)) << "\" y=\"" << kTop
                 << "\" width=\"" << number(x(r_.endMinute) - x(r_.drivingMinutes))
                 << "\" height=\"" << kHeight - kTop - kBottom << "\" fill=\"#efe7f7\"/>";
            // A narrow phase at the end of a long drive is labelled from its left.
            bool narrow = x(r_.endMinute) - x(r_.drivingMinutes) < 60;
            page << "<text class=\"axis\" x=\"" << number(x(r_.drivingMinutes) + (narrow ? -4 : 4))
                 << "\" y=\"" << kTop + 12 << "\" text-anchor=\"" << (narrow ? "end" : "start")
                 << "\">" << (narrow ? "parking &#9656;" : "parking") << "</text>\n";
        }
        for (double minute : r_.eventMinutes) {
            page << "<line x1=\"" << number(x(minute)) << "\" x2=\"" << number(x(minute))
                 << "\" y1=\"" << kTop << "\" y2=\"" << kHeight - kBottom
                 << "\" stroke=\"#d62728\" stroke-width=\"1\" stroke-dasharray=\"3 3\"/>"
                 << "<text class=\"axis\" x=\"" << number(x(minute) + 2) << "\" y=\"" << kTop - 3
                 << "\" fill=\"#d62728\">event</text>\n";
        }
        axes(page);
        page << out_.str() << "</svg>\n";
        return page.str();
    }

  private:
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
        page << "<text class=\"axis\" x=\"4\" y=\"" << kTop - 8 << "\">" << escaped(unit_)
             << "</text>\n";
        double xStep = timeStep(xMax_ / 8);
        for (double m = 0; m <= xMax_ * 1.0001; m += xStep) {
            page << "<text class=\"axis\" x=\"" << number(x(m)) << "\" y=\"" << bottom + 16
                 << "\" text-anchor=\"middle\">" << clock(m) << "</text>\n";
        }
        page << "<text class=\"axis\" x=\"" << kWidth - kRight << "\" y=\"" << kHeight - 6
             << "\" text-anchor=\"end\">simulated time</text>\n";
    }

    const SimReport &r_;
    double xMax_, yMax_;
    std::string unit_;
    std::ostringstream out_;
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
    chart.line(free);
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
    for (const Series &s : series) chart.line(s);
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
    std::string per =
        binMinutes < 1 ? std::to_string(std::lround(binMinutes * 60)) + "s" : clock(binMinutes);
    Chart chart(r, top * 1.1, "deleted per " + per);
    chart.bars(bins, binMinutes, "#e07b00");
    return chart.svg("loop deletions over the drive");
}

std::string latencyTable(const SimReport &r) {
    std::ostringstream out;
    std::vector<Latencies::Row> rows = r.latencies.rows();
    double worst = 1e-9;
    for (const auto &row : rows) worst = std::max(worst, row.p99Micros);
    out << "<table id=\"latency\"><tr><th>library call</th><th class=\"n\">calls</th>"
           "<th class=\"n\">median us</th><th class=\"n\">p99 us</th><th class=\"n\">max us</th>"
           "<th>p99</th></tr>\n";
    for (const auto &row : rows) {
        out << "<tr><td>" << escaped(row.name) << "</td><td class=\"n\">" << row.calls
            << "</td><td class=\"n\">" << number(row.medianMicros) << "</td><td class=\"n\">"
            << number(row.p99Micros) << "</td><td class=\"n\">" << number(row.maxMicros)
            << "</td><td><svg width=\"160\" height=\"10\"><rect width=\""
            << number(std::max(1.0, row.p99Micros / worst * 160))
            << "\" height=\"10\" fill=\"#1f6fb4\"/></svg></td></tr>\n";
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
    if (!r.problems.empty() || !r.check.findings.empty() || !r.check.notes.empty()) {
        out << "<h2>Problems and findings</h2>\n<ul id=\"findings\">\n";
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
