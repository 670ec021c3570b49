// The band plot of a scan: one SVG document, self-contained (no script, no external reference, no
// font file), so that a browser or an image converter shows it as it is written. Every text that
// goes in is escaped: service and network names come from the air and may hold anything.
//
// Layout: a title row, a row of labels for the multiplexes found (channel number and service
// count), the plot (strength and quality side by side at each tuned frequency, 0 to 100), the
// frequency axis in MHz, and a legend. The picture grows with the band's span at a fixed scale, so
// that neighbouring channels stay apart.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/dvb_text.h"
#include "host/scan.h"

namespace vesk::host {

namespace {

constexpr double kPixelsPerMhz = 4.0;  // an 8 MHz channel is 32 pixels wide
constexpr double kMinPlotWidth = 560.0;
constexpr double kPlotHeight = 240.0;
constexpr double kMarginLeft = 64.0;
constexpr double kMarginRight = 24.0;
constexpr double kTitleHeight = 34.0;
constexpr double kLabelRowsHeight = 36.0;  // channel number, then service count
constexpr double kAxisHeight = 44.0;       // ticks, tick labels, axis name
constexpr double kLegendHeight = 30.0;
// Room left and right of the outermost frequencies: half the widest channel.
constexpr double kEndRoomMhz = 4.0;
constexpr double kMaxBarWidth = 12.0;
constexpr double kMinBarWidth = 1.5;

constexpr std::string_view kStrengthColour = "#1f77b4";
constexpr std::string_view kQualityColour = "#ff7f0e";
constexpr std::string_view kNoSignalColour = "#7f7f7f";
constexpr std::string_view kInkColour = "#222222";
constexpr std::string_view kGridColour = "#dddddd";

// `text` as XML character data (and attribute value). The bytes are read as the UTF-8 text of a
// DVB name is read (host/dvb_text.h): broken sequences and the code points UTF-8 may not carry
// become U+FFFD and control characters are left out. Then the two non-characters XML does not
// allow either become U+FFFD, and the markup characters entities.
std::string Escape(std::string_view text) {
    static constexpr uint8_t kUtf8Table = 0x15;  // the first byte that says "UTF-8"
    std::vector<uint8_t> marked = {kUtf8Table};
    marked.insert(marked.end(), text.begin(), text.end());
    const std::string clean = DvbTextToUtf8(marked);
    std::string out;
    out.reserve(clean.size());
    for (size_t at = 0; at < clean.size(); ++at) {
        switch (clean[at]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
                if (clean.compare(at, 2, "\xEF\xBF") == 0 && at + 2 < clean.size() &&
                    static_cast<uint8_t>(clean[at + 2]) >= 0xBE) {
                    out += "\xEF\xBF\xBD";
                    at += 2;
                } else {
                    out += clean[at];
                }
        }
    }
    return out;
}

// Lines of text, each escaped, as the lines of one tooltip.
std::string EscapeLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + Escape(line);
    return out;
}

// A coordinate or size, to a tenth of a pixel.
std::string Px(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", value);
    return text;
}

std::string Mhz(uint32_t frequency_hz) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", frequency_hz / 1e6);  // 474, 177.5, 177.25
    return text;
}

std::string ChannelLabel(const std::optional<int>& channel, uint32_t frequency_hz) {
    return channel ? "C" + std::to_string(*channel) : Mhz(frequency_hz);
}

// A tick step of 1, 2 or 5 times a power of ten MHz that gives at most `most` ticks over `span`.
double TickStep(double span_mhz, int most) {
    for (double decade = 1.0;; decade *= 10.0) {
        for (const double step : {1.0, 2.0, 5.0}) {
            if (span_mhz / (step * decade) <= most) return step * decade;
        }
    }
}

class Plot {
  public:
    explicit Plot(const ScanResult& result) : result_(result) {
        uint32_t low = UINT32_MAX;
        uint32_t high = 0;
        for (const ScanPoint& point : result.points) {
            low = std::min(low, point.requested.frequency_hz);
            high = std::max(high, point.requested.frequency_hz);
        }
        if (result.points.empty()) low = high = 474000000;  // an empty band around UHF 21
        low_mhz_ = low / 1e6 - kEndRoomMhz;
        const double high_mhz = high / 1e6 + kEndRoomMhz;
        plot_width_ = std::max(kMinPlotWidth, (high_mhz - low_mhz_) * kPixelsPerMhz);
        span_mhz_ = plot_width_ / kPixelsPerMhz;
        low_mhz_ -= (span_mhz_ - (high_mhz - low_mhz_)) / 2;  // a narrow band in the middle
        plot_top_ = kTitleHeight + kLabelRowsHeight;
        width_ = kMarginLeft + plot_width_ + kMarginRight;
        height_ = plot_top_ + kPlotHeight + kAxisHeight + kLegendHeight;

        // Two bars share the narrowest gap between neighbouring frequencies, with room between.
        std::set<uint32_t> frequencies;
        for (const ScanPoint& point : result.points)
            frequencies.insert(point.requested.frequency_hz);
        double gap_px = 2 * kEndRoomMhz * kPixelsPerMhz;
        for (auto it = frequencies.begin();
             it != frequencies.end() && std::next(it) != frequencies.end(); ++it) {
            gap_px = std::min(gap_px, (*std::next(it) - *it) / 1e6 * kPixelsPerMhz);
        }
        bar_width_ = std::clamp(gap_px * 0.35, kMinBarWidth, kMaxBarWidth);
    }

    std::string Svg() {
        out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + Px(width_) +
                "\" height=\"" + Px(height_) + "\" viewBox=\"0 0 " + Px(width_) + " " +
                Px(height_) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
        out_ += "<title>" + Escape(Title()) + "</title>\n";
        out_ += "<rect x=\"0\" y=\"0\" width=\"" + Px(width_) + "\" height=\"" + Px(height_) +
                "\" fill=\"#ffffff\"/>\n";
        out_ += "<text x=\"" + Px(kMarginLeft) + "\" y=\"22\" font-size=\"14\" fill=\"" +
                std::string(kInkColour) + "\">" + Escape(Title()) + "</text>\n";
        Grid();
        FrequencyAxis();
        for (const ScanPoint& point : result_.points) Point(point);
        Legend();
        out_ += "</svg>\n";
        return std::move(out_);
    }

  private:
    double X(uint32_t frequency_hz) const {
        return kMarginLeft + (frequency_hz / 1e6 - low_mhz_) * kPixelsPerMhz;
    }
    // A strength or quality figure, 0 at the bottom of the plot, 100 at its top; what lies outside
    // (quality runs down to -100 when nothing is received) is drawn at the edge.
    double Y(long value) const {
        return plot_top_ + kPlotHeight * (1.0 - std::clamp(value, 0L, 100L) / 100.0);
    }
    double Bottom() const { return plot_top_ + kPlotHeight; }

    std::string Title() const {
        size_t services = 0;
        for (const ScannedMultiplex& multiplex : result_.multiplexes) {
            services += multiplex.info.services.size();
        }
        std::string title = "Band scan: " + std::to_string(result_.points.size()) +
                            " frequencies, " + std::to_string(result_.multiplexes.size()) +
                            " multiplexes, " + std::to_string(services) + " services";
        if (result_.interrupted) title += " (interrupted)";
        return title;
    }

    void Grid() {
        for (long level = 0; level <= 100; level += 25) {
            const std::string y = Px(Y(level));
            out_ += "<line x1=\"" + Px(kMarginLeft) + "\" y1=\"" + y + "\" x2=\"" +
                    Px(kMarginLeft + plot_width_) + "\" y2=\"" + y + "\" stroke=\"" +
                    std::string(level == 0 ? kInkColour : kGridColour) +
                    "\" stroke-width=\"1\"/>\n";
            out_ += "<text x=\"" + Px(kMarginLeft - 6) + "\" y=\"" + Px(Y(level) + 4) +
                    "\" text-anchor=\"end\" fill=\"" + std::string(kInkColour) + "\">" +
                    std::to_string(level) + "</text>\n";
        }
    }

    void FrequencyAxis() {
        const double step = TickStep(span_mhz_, static_cast<int>(plot_width_ / 48.0));
        const double first = std::ceil(low_mhz_ / step) * step;
        for (double mhz = first; mhz <= low_mhz_ + span_mhz_ + 1e-9; mhz += step) {
            const double x = kMarginLeft + (mhz - low_mhz_) * kPixelsPerMhz;
            out_ += "<line x1=\"" + Px(x) + "\" y1=\"" + Px(Bottom()) + "\" x2=\"" + Px(x) +
                    "\" y2=\"" + Px(Bottom() + 5) + "\" stroke=\"" + std::string(kInkColour) +
                    "\" stroke-width=\"1\"/>\n";
            out_ += "<text x=\"" + Px(x) + "\" y=\"" + Px(Bottom() + 17) +
                    "\" text-anchor=\"middle\" fill=\"" + std::string(kInkColour) + "\">" +
                    std::to_string(std::lround(mhz)) + "</text>\n";
        }
        out_ += "<text x=\"" + Px(kMarginLeft + plot_width_ / 2) + "\" y=\"" + Px(Bottom() + 35) +
                "\" text-anchor=\"middle\" fill=\"" + std::string(kInkColour) +
                "\">Frequency (MHz)</text>\n";
        out_ += "<text x=\"14\" y=\"" + Px(plot_top_ + kPlotHeight / 2) +
                "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " +
                Px(plot_top_ + kPlotHeight / 2) + ")\" fill=\"" + std::string(kInkColour) +
                "\">Strength, quality</text>\n";
    }

    // How a bar is drawn for an outcome: solid when locked with the PAT read, pale otherwise, and
    // dashed for a signal without lock; a repeat is pale with a dotted outline.
    static std::string BarStyle(const ScanPoint& point, std::string_view colour) {
        std::string style =
            "fill=\"" + std::string(colour) + "\" stroke=\"" + std::string(colour) + "\"";
        if (point.repeat) return style + " fill-opacity=\"0.3\" stroke-dasharray=\"1 2\"";
        switch (point.outcome) {
            case ScanOutcome::Locked:
                return style;
            case ScanOutcome::LockedNoPat:
                return style + " fill-opacity=\"0.6\"";
            case ScanOutcome::SignalNoLock:
                return style + " fill-opacity=\"0.2\" stroke-dasharray=\"3 2\"";
            case ScanOutcome::NoSignal:
                break;
        }
        return style + " fill-opacity=\"0.2\"";
    }

    void Bar(double x, long value, const std::string& style, const std::string& tip) {
        const double top = Y(value);
        out_ += "<rect x=\"" + Px(x) + "\" y=\"" + Px(top) + "\" width=\"" + Px(bar_width_) +
                "\" height=\"" + Px(Bottom() - top) + "\" " + style + "><title>" + Escape(tip) +
                "</title></rect>\n";
    }

    static std::string Outcome(const ScanPoint& point) {
        return point.repeat ? "locked, a multiplex found before" : ScanOutcomeName(point.outcome);
    }

    const ScannedMultiplex* MultiplexOf(const ScanPoint& point) const {
        if (!point.multiplex || *point.multiplex >= result_.multiplexes.size()) return nullptr;
        return &result_.multiplexes[*point.multiplex];
    }

    void Point(const ScanPoint& point) {
        const double x = X(point.requested.frequency_hz);
        const std::string where = ChannelLabel(point.channel, point.requested.frequency_hz) + ", " +
                                  Mhz(point.requested.frequency_hz) + " MHz: " + Outcome(point);
        if (point.outcome == ScanOutcome::NoSignal) {
            // Nothing to draw a bar of: a cross on the axis says the frequency was tuned.
            const double y = Bottom() - 6;
            out_ += "<path d=\"M" + Px(x - 4) + " " + Px(y - 4) + " l8 8 m0 -8 l-8 8\" stroke=\"" +
                    std::string(kNoSignalColour) + "\" stroke-width=\"1.5\" fill=\"none\"><title>" +
                    Escape(where) + "</title></path>\n";
            return;
        }
        Bar(x - bar_width_, point.strength, BarStyle(point, kStrengthColour),
            where + ", strength " + std::to_string(point.strength));
        Bar(x, point.quality, BarStyle(point, kQualityColour),
            where + ", quality " + std::to_string(point.quality));
        Label(point, x);
    }

    // Above a locked multiplex: its channel number and how many services it carries; the names of
    // the services as the label's tooltip. A repeat names the channel it was first found on.
    void Label(const ScanPoint& point, double x) {
        const ScannedMultiplex* multiplex = MultiplexOf(point);
        if (point.outcome != ScanOutcome::Locked && point.outcome != ScanOutcome::LockedNoPat)
            return;
        std::string first;
        std::string second;
        std::vector<std::string> tip;  // its lines
        if (point.repeat) {
            first =
                "=" + (multiplex ? ChannelLabel(multiplex->channel, multiplex->tuning.frequency_hz)
                                 : std::string("?"));
            tip = {"the multiplex found at " + first.substr(1)};
        } else {
            first = ChannelLabel(point.channel, point.requested.frequency_hz);
            second = point.outcome == ScanOutcome::LockedNoPat
                         ? "no PAT"
                         : std::to_string(point.services) + " svc";
            if (multiplex) {
                tip = {multiplex->info.network_name.empty()
                           ? first
                           : first + " " + multiplex->info.network_name};
                for (const ServiceEntry& service : multiplex->info.services)
                    tip.push_back(service.name);
            }
        }
        out_ += "<g text-anchor=\"middle\" fill=\"" + std::string(kInkColour) + "\"" +
                (point.repeat ? " font-style=\"italic\" fill-opacity=\"0.6\"" : "") + ">";
        if (!tip.empty()) out_ += "<title>" + EscapeLines(tip) + "</title>";
        out_ += "<text x=\"" + Px(x) + "\" y=\"" + Px(kTitleHeight + 14) + "\">" + Escape(first) +
                "</text>";
        if (!second.empty()) {
            out_ += "<text x=\"" + Px(x) + "\" y=\"" + Px(kTitleHeight + 28) +
                    "\" font-size=\"9\">" + Escape(second) + "</text>";
        }
        out_ += "</g>\n";
    }

    void Legend() {
        const double y = height_ - kLegendHeight / 2;
        double x = kMarginLeft;
        auto swatch = [&](const std::string& style, std::string_view text) {
            out_ += "<rect x=\"" + Px(x) + "\" y=\"" + Px(y - 6) +
                    "\" width=\"12\" height=\"12\" " + style + "/>";
            out_ += "<text x=\"" + Px(x + 16) + "\" y=\"" + Px(y + 4) + "\" fill=\"" +
                    std::string(kInkColour) + "\">" + std::string(text) + "</text>\n";
            x += 24 + 6.5 * static_cast<double>(text.size());
        };
        ScanPoint locked;
        locked.outcome = ScanOutcome::Locked;
        ScanPoint no_pat;
        no_pat.outcome = ScanOutcome::LockedNoPat;
        ScanPoint no_lock;
        no_lock.outcome = ScanOutcome::SignalNoLock;
        ScanPoint repeat = locked;
        repeat.repeat = true;
        swatch(BarStyle(locked, kStrengthColour), "strength");
        swatch(BarStyle(locked, kQualityColour), "quality");
        swatch(BarStyle(no_pat, kStrengthColour), "locked, no PAT");
        swatch(BarStyle(no_lock, kStrengthColour), "signal, no lock");
        swatch(BarStyle(repeat, kStrengthColour), "repeat");
        out_ += "<path d=\"M" + Px(x + 2) + " " + Px(y - 4) + " l8 8 m0 -8 l-8 8\" stroke=\"" +
                std::string(kNoSignalColour) + "\" stroke-width=\"1.5\" fill=\"none\"/>";
        out_ += "<text x=\"" + Px(x + 16) + "\" y=\"" + Px(y + 4) + "\" fill=\"" +
                std::string(kInkColour) + "\">no signal</text>\n";
    }

    const ScanResult& result_;
    std::string out_;
    double low_mhz_ = 0;
    double span_mhz_ = 0;
    double plot_width_ = 0;
    double plot_top_ = 0;
    double width_ = 0;
    double height_ = 0;
    double bar_width_ = 0;
};

}  // namespace

std::string BandPlotSvg(const ScanResult& result) {
    return Plot(result).Svg();
}

}  // namespace vesk::host
