/*
 * Turns the state of a board into what the user gets: a JSON object, a PNG of the panel, a
 * two-channel scope PNG and a CSV trace. The functions read the board through a const reference
 * and keep nothing between calls, so they can run in whatever order the caller likes. Scope and
 * trace both take their time range from scope_window and so show the same stretch of the run. Both
 * pictures pass through write_surface_png, which encodes in memory; finished bytes then go to
 * write_output, which decides between file and stream. Errors come back as one-line strings, with
 * "" for success.
 */
#include "sim/runner/outputs.hpp"

#include "sim/runner/input.hpp"
#include "sim/runner/output_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cairo.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace runner {
namespace {

// Width and height of the square panel in pixels. The frame loops read panel_size * panel_size
// entries, so a non-null view.frame and the rgb buffers must hold that many.
constexpr int panel_size = 240;
// The pin voltage that stands for code 4095, and the level the trace writes for a high PWM pin.
constexpr double dac_full_scale_v = 3.3;

// Two lower-case digits per byte, high half first: the byte 0x3A becomes "3a". Zero bytes give "".
std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// Nearest multiple of step, so 1234.5678 with step 0.01 gives 1234.57, up to the precision of a
// double. The step must not be 0.
double round_to(double v, double step) { return std::round(v / step) * step; }

// The time window the scope and the trace show: the last few periods of the
// slower output, within sensible bounds.
struct Window {
    // First and last tick of the window. Samples at t1 itself still belong to it.
    sim::Ticks t0, t1;
};

Window scope_window(const sim::Board& board) {
    const auto dac = board.dac_out();
    const auto pwm = board.pwm_out();
    double period_s = 0.0;
    if (dac.out_hz > 0) period_s = std::max(period_s, 1.0 / dac.out_hz);
    if (pwm.out_hz > 0) period_s = std::max(period_s, 1.0 / pwm.out_hz);
    if (period_s == 0.0) period_s = 0.002;
    double span_s = std::clamp(3.0 * period_s, 50e-6, 0.5);
    const sim::Ticks t1 = board.now();
    const sim::Ticks span = static_cast<sim::Ticks>(span_s * sim::ticks_per_second);
    // Compared before subtracting: a run shorter than the span starts its window at 0 instead of
    // before the beginning of time.
    return {t1 > span ? t1 - span : 0, t1};
}

// The value of a step signal at t: the last sample at or before t.
double value_at(const std::vector<sim::ProbeSample>& s, sim::Ticks t, double before) {
    // Needs the samples sorted by time. upper_bound finds the first sample after t, so of several
    // samples at the same t the last one counts; with none at or before t the caller's `before` is
    // the answer.
    auto it = std::upper_bound(s.begin(), s.end(), t, [](sim::Ticks x, const sim::ProbeSample& p) { return x < p.t; });
    if (it == s.begin()) return before;
    return std::prev(it)->value;
}

// The 12-bit code for a pin voltage, rounded to the nearest: 3.3 V gives 4095 and 1.0 V gives 1241
// (1240.9). There is no clamping, so volts must lie within 0 to 3.3.
unsigned code_of(double volts) {
    return static_cast<unsigned>(std::lround(volts * 4095.0 / dac_full_scale_v));
}

}  // namespace

std::string frame_sha256(const sim::Board& board) {
    const auto view = board.panel();
    unsigned char bytes[2 * panel_size * panel_size];
    for (int i = 0; i < panel_size * panel_size; ++i) {
        // Without a frame the pixels count as 0, so the digest equals that of an all-zero panel
        // memory. The hash covers the memory itself, before the inversion that panel_as_seen
        // applies.
        const std::uint16_t px = view.frame ? view.frame[i] : 0;
        // Split by shifts rather than copied, so the digest is the same whatever the byte order of
        // the host.
        bytes[2 * i] = static_cast<unsigned char>(px >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(px & 0xFF);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    // EVP_Digest sets this to 32 for SHA-256, which makes a string of 64 digits.
    unsigned int len = 0;
    EVP_Digest(bytes, sizeof bytes, digest, &len, EVP_sha256(), nullptr);
    return hex(digest, len);
}

// The keys keep the order in which they are added here. run_main also calls this before the run
// and hands the result to the scenario's check_paths, so the set of keys should not depend on how
// far a run has come.
nlohmann::ordered_json state_json(const sim::Board& board, const FirmwareState& fw) {
    using nlohmann::ordered_json;
    ordered_json j;
    // Converted before dividing, so parts of a millisecond survive.
    j["t_ms"] = static_cast<double>(board.now()) / sim::ticks_per_ms;
    j["settings"] = {
        {"kind", fw.kind},
        {"wave",
         {{"freq", fw.wave.freq},
          {"freqScale", fw.wave.freqScale},
          {"precision", fw.wave.precision},
          {"codeNum", fw.wave.codeNum},
          {"maxVal", fw.wave.maxVal},
          {"minVal", fw.wave.minVal}}},
        {"pwm", {{"freq", fw.pwm.freq}, {"freqScale", fw.pwm.freqScale}, {"duty", fw.pwm.duty}}}};
    j["menu"] = {{"page", fw.page}, {"item", fw.item}};
    const auto dac = board.dac_out();
    j["dac_out"] = {{"streaming", dac.streaming},
                    {"tim3_arr", dac.tim3_arr},
                    {"samples", dac.samples},
                    {"table", dac.table},
                    {"out_hz", round_to(dac.out_hz, 0.01)},
                    {"underruns", dac.underruns}};
    const auto pwm = board.pwm_out();
    j["pwm_out"] = {{"running", pwm.running},
                    {"psc", pwm.psc},
                    {"arr", pwm.arr},
                    {"ccr", pwm.ccr},
                    {"out_hz", round_to(pwm.out_hz, 0.01)},
                    {"duty_pct", round_to(pwm.duty_pct, 0.01)}};
    j["store"] = {{"atcworkflag", fw.atcworkflag}};
    if (board.eeprom_present()) {
        const auto e = board.eeprom_contents();
        j["eeprom"] = hex(e.data(), e.size());
    } else {
        // A null keeps the key in the object when no EEPROM is fitted.
        j["eeprom"] = nullptr;
    }
    const auto panel = board.panel();
    j["panel"] = {{"on", panel.on},
                  {"inverted", panel.inverted},
                  {"rule_breaks", panel.rule_breaks},
                  {"frame_sha256", frame_sha256(board)}};
    return j;
}

void panel_as_seen(const sim::PanelView& view, std::uint32_t* rgb) {
    // This IPS glass shows the controller's memory inverted unless Display
    // Inversion On restores it; a panel that is off, asleep or in reset
    // shows black.
    for (int i = 0; i < panel_size * panel_size; ++i) {
        std::uint16_t px = view.frame ? view.frame[i] : 0;
        // A missing frame counts as 0 here too, so with inversion off it turns into 0xFFFF and a
        // showing panel appears white.
        if (!view.inverted) px = static_cast<std::uint16_t>(~px);
        // Pixels are RGB565: five bits of red, six of green, five of blue, from the top bit down.
        std::uint32_t r = (px >> 11) & 0x1F, g = (px >> 5) & 0x3F, b = px & 0x1F;
        // Widens to 8 bits by repeating the top bits at the bottom, so that full scale stays full
        // scale: 31 becomes 248 + 7 = 255, where a plain shift would stop at 248. Green does the
        // same from six bits.
        r = (r << 3) | (r >> 2);
        g = (g << 2) | (g >> 4);
        b = (b << 3) | (b >> 2);
        rgb[i] = view.showing ? (r << 16) | (g << 8) | b : 0;
    }
}

cairo_surface_t* frame_surface(const std::uint32_t* rgb, unsigned scale) {
    const int size = panel_size * static_cast<int>(scale);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size, size);
    // Cairo wants a flush before its pixels are touched directly and a mark_dirty afterwards;
    // otherwise it may work from stale contents.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    // Bytes per row as cairo laid them out; rows are found through it and not through the width.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < size; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        // Each source pixel becomes a block of scale x scale: at scale 3 the columns 6 to 8 all
        // read source column 2. The scale must be at least 1.
        for (int x = 0; x < size; ++x) row[x] = rgb[(y / scale) * panel_size + x / scale];
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

std::string write_screen_png(const sim::Board& board, const std::string& path, unsigned scale) {
    std::vector<std::uint32_t> seen(panel_size * panel_size);
    // The picture shows what the eye sees, inversion and a dark panel included, so it can differ
    // between two runs with equal frame_sha256.
    panel_as_seen(board.panel(), seen.data());
    cairo_surface_t* surface = frame_surface(seen.data(), scale);
    std::string err = write_surface_png(surface, path);
    cairo_surface_destroy(surface);
    return err;
}

std::string write_scope_png(const sim::Board& board, const std::string& path) {
    const Window w = scope_window(board);
    const auto pa4 = board.probe_pa4();
    const auto pb10 = board.probe_pb10();
    const int width = 900, height = 560;
    const double left = 70, right = 60, top = 40, gap = 50, bottom = 50;
    const double plot_w = width - left - right;
    // Two plots of equal height, one above the other: (560 - 40 - 50 - 50) / 2 = 210 pixels each,
    // 770 wide.
    const double plot_h = (height - top - bottom - gap) / 2.0;
    const double span_s = static_cast<double>(w.t1 - w.t0) / sim::ticks_per_second;
    const double span_ms = span_s * 1000.0;
    // Time ticks back from the end at a round step (1, 2 or 5 times a power of ten), at most 10 of them.
    double tick_ms = std::pow(10.0, std::floor(std::log10(span_ms / 10.0)));
    // For a 60 ms window tick_ms starts at 1; factors 1, 2 and 5 would give 60, 30 and 12 ticks,
    // so 10 is taken and the step is 10 ms with 6 ticks.
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (span_ms / (m * tick_ms) <= 10.0) {
            tick_ms *= m;
            break;
        }
    // The small addend saves the last tick when the division lands just below a whole number.
    const int time_ticks = static_cast<int>(std::floor(span_ms / tick_ms + 1e-9));

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.06, 0.07, 0.09);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);

    auto text = [&](double x, double y, const std::string& s) {
        cairo_move_to(cr, x, y);
        cairo_show_text(cr, s.c_str());
    };
    char buf[128];
    const auto dac = board.dac_out();
    const auto pwm = board.pwm_out();

    struct Trace {
        // Points at the local sample vectors, as label points into l1 and l2; these must outlive
        // the traces. The DAC samples are volts already (scale 1.0), while the PWM samples are
        // levels of 0 or 1 and need 3.3.
        const std::vector<sim::ProbeSample>* samples;
        double vmin, vmax, scale_v;  // plotted value = sample * scale_v
        const char* label;
        double r, g, b;
    };
    std::snprintf(buf, sizeof buf, "CH1  DAC out (PA4)  %.2f Hz, %u samples", dac.out_hz, dac.samples);
    std::string l1 = buf;
    std::snprintf(buf, sizeof buf, "CH2  PWM out (PB10)  %.2f Hz, %.1f %%", pwm.out_hz, pwm.duty_pct);
    std::string l2 = buf;
    const Trace traces[2] = {{&pa4, 0.0, 3.3, 1.0, l1.c_str(), 1.0, 0.85, 0.2},
                             {&pb10, 0.0, 3.3, 3.3, l2.c_str(), 0.3, 0.8, 1.0}};
    for (int k = 0; k < 2; ++k) {
        const Trace& tr = traces[k];
        const double y0 = top + k * (plot_h + gap);
        // Grid and axes.
        cairo_set_line_width(cr, 1);
        cairo_set_source_rgb(cr, 0.25, 0.27, 0.3);
        for (int n = 0; n <= time_ticks; ++n) {
            // Counted back from the right edge, so tick 0 is the end of the run.
            const double x = left + plot_w * (1.0 - n * tick_ms / span_ms);
            cairo_move_to(cr, x, y0);
            cairo_line_to(cr, x, y0 + plot_h);
        }
        for (int i = 0; i <= 4; ++i) {
            const double y = y0 + plot_h * i / 4.0;
            cairo_move_to(cr, left, y);
            cairo_line_to(cr, left + plot_w, y);
        }
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
        for (int i = 0; i <= 4; ++i) {
            const double v = tr.vmax - (tr.vmax - tr.vmin) * i / 4.0;
            std::snprintf(buf, sizeof buf, "%.2f V", v);
            text(8, y0 + plot_h * i / 4.0 + 4, buf);
        }
        if (k == 0) {
            // The output stage inverts and scales the pin: 0 V on PA4 is +4.0 V
            // at the front panel, 3.3 V is -4.0 V.
            for (int i = 0; i <= 4; ++i) {
                const double pin = tr.vmax - (tr.vmax - tr.vmin) * i / 4.0;
                // 0.4125 is 3.3 / 8: the pin's 3.3 V range covers 8 V at the front panel, and 1.65
                // V comes out as 0.
                std::snprintf(buf, sizeof buf, "%+.1f V", 4.0 - pin / 0.4125);
                text(left + plot_w + 4, y0 + plot_h * i / 4.0 + 4, buf);
            }
            text(left + plot_w - 60, y0 - 8, "front panel");
        }
        for (int n = 0; n <= time_ticks; ++n) {
            std::snprintf(buf, sizeof buf, "%g", n == 0 ? 0.0 : -n * tick_ms);
            text(left + plot_w * (1.0 - n * tick_ms / span_ms) - 12, y0 + plot_h + 15, buf);
        }
        cairo_set_source_rgb(cr, tr.r, tr.g, tr.b);
        text(left, y0 - 8, tr.label);
        // The step signal.
        auto ypos = [&](double v) {
            // Share of the plot's height, clamped so that a value outside the range runs along the
            // edge and not into the other plot.
            const double f = (v * tr.scale_v - tr.vmin) / (tr.vmax - tr.vmin);
            return y0 + plot_h * (1.0 - std::clamp(f, 0.0, 1.0));
        };
        auto xpos = [&](sim::Ticks t) { return left + plot_w * static_cast<double>(t - w.t0) / static_cast<double>(w.t1 - w.t0); };
        // The level already in force at the left edge, or 0 V if nothing was sampled by then. The
        // loop below therefore starts with the first sample strictly after t0.
        double v = value_at(*tr.samples, w.t0, 0.0);
        cairo_set_line_width(cr, 1.5);
        cairo_move_to(cr, left, ypos(v));
        auto it = std::upper_bound(tr.samples->begin(), tr.samples->end(), w.t0,
                                   [](sim::Ticks x, const sim::ProbeSample& p) { return x < p.t; });
        for (; it != tr.samples->end() && it->t <= w.t1; ++it) {
            const double x = xpos(it->t);
            // Across to the time of the change at the old level, then straight up or down to the
            // new one; a single line would draw a slope.
            cairo_line_to(cr, x, ypos(v));
            v = it->value;
            cairo_line_to(cr, x, ypos(v));
        }
        // The last level holds until the end of the window.
        cairo_line_to(cr, left + plot_w, ypos(v));
        cairo_stroke(cr);
    }
    cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
    std::snprintf(buf, sizeof buf, "time (ms) before the end of the run, %.3g ms shown", span_ms);
    text(left + plot_w / 2 - 120, height - 12, buf);
    cairo_destroy(cr);
    std::string err = write_surface_png(surface, path);
    cairo_surface_destroy(surface);
    return err;
}

// The rows are grouped by signal, DAC first and then PWM, each group in time order; they are not
// merged by time.
std::string write_trace_csv(const sim::Board& board, const std::string& path) {
    const Window w = scope_window(board);
    std::string out = "t_s,signal,code,volts\n";
    char line[96];
    auto emit = [&](const std::vector<sim::ProbeSample>& s, bool dac) {
        // The level in force at the window's start, then every change in it.
        auto it = std::upper_bound(s.begin(), s.end(), w.t0, [](sim::Ticks x, const sim::ProbeSample& p) { return x < p.t; });
        if (it != s.begin()) it = std::prev(it);
        for (; it != s.end() && it->t <= w.t1; ++it) {
            // The sample in force at the start may be older than the window, so its time is moved
            // up to t0: with a window from 0.94 s, a change at 0.93 s is listed at 0.940000000.
            const double t = static_cast<double>(std::max(it->t, w.t0)) / sim::ticks_per_second;
            if (dac)
                std::snprintf(line, sizeof line, "%.9f,dac,%u,%.4f\n", t, code_of(it->value), it->value);
            else
                std::snprintf(line, sizeof line, "%.9f,pwm,%d,%.1f\n", t, it->value > 0.5 ? 1 : 0,
                              it->value > 0.5 ? dac_full_scale_v : 0.0);
            out += line;
        }
    };
    emit(board.probe_pa4(), true);
    emit(board.probe_pb10(), false);
    // Not synced to disk, unlike write_file_atomically; a regular file is still replaced whole.
    return write_output(path, out.data(), out.size(), false);
}

std::string write_file_atomically(const std::string& path, const void* data, std::size_t size) {
    return write_output(path, data, size, true);
}

std::string write_surface_png(cairo_surface_t* surface, const std::string& path) {
    // The whole picture is encoded before the output is opened, so an encoding error leaves an
    // existing file as it was.
    std::string png;
    const cairo_status_t st = cairo_surface_write_to_png_stream(
        surface,
        [](void* to, const unsigned char* data, unsigned n) {
            // Cairo hands over the PNG in pieces; they are appended in the order they come.
            static_cast<std::string*>(to)->append(reinterpret_cast<const char*>(data), n);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    if (st != CAIRO_STATUS_SUCCESS) return "cannot write " + in_quotes(path) + ": " + cairo_status_to_string(st);
    return write_output(path, png.data(), png.size(), false);
}

}  // namespace runner
