/*
 * Runs a key script against the board model and judges what the firmware did. Before the run,
 * prepare_scenario merges the script's set-up into the options and refuses pictures that would
 * overwrite other files of the run. ScenarioRun then works by events: arm schedules the first
 * segment, each wait-until polls and starts the next segment when it resolves, and the other
 * checks run once at their own time. Conditions are read from a JSON snapshot of the state by
 * dotted path, and failures gather in one list that report and junit turn into text. The order is
 * check_paths, arm, the engine's run, finish, then the reports, because finish adds the unreached
 * steps and takes the wall time.
 */
#include "sim/runner/scenario.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cairo.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "sim/faults.hpp"
#include "sim/runner/file_options.hpp"
#include "sim/runner/outputs.hpp"

namespace runner {
namespace {

// Width and height of the panel in pixels. The frame buffers below hold panel_size * panel_size
// pixels, and expect_screen refuses a reference of another size before it indexes by this number.
constexpr int panel_size = 240;
// How often a wait-until looks at its condition, in virtual time.
constexpr sim::Ticks poll_ticks = sim::ticks_per_ms;

// "a.keys" gives ".", "/a.keys" gives "/", and "x/a.keys" gives "x". The root needs its own case
// because cutting at position 0 would leave an empty name.
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Whole milliseconds are grouped, then up to three decimals follow without trailing zeros: a
// remainder of a quarter millisecond becomes 250, printed as ".250" and cut to ".25". Anything
// finer than a thousandth is dropped, not rounded.
std::string ms_text(sim::Ticks t) {
    const sim::Ticks whole = t / sim::ticks_per_ms;
    const sim::Ticks frac = (t % sim::ticks_per_ms) * 1000 / sim::ticks_per_ms;
    std::string s = grouped(whole);
    if (frac) {
        char b[8];
        std::snprintf(b, sizeof b, ".%03u", static_cast<unsigned>(frac));
        s += b;
        while (s.back() == '0') s.pop_back();
    }
    return s + " ms";
}

// Ten significant digits hide the noise of binary fractions, so 0.1 prints as "0.1", and whole
// numbers print without a decimal point.
std::string number_text(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

// A value of the state as a script would write it.
std::string value_text(const nlohmann::ordered_json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    // Integers also pass through double, so a state value and a script's number print in the same
    // form in a message.
    if (v.is_number()) return number_text(v.get<double>());
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// For ~ with a percentage: the range it allows.
std::string range_text(const Condition& c) {
    if (c.op != CompareOp::near || !c.tolerance_pct) return {};
    // Must stay the same formula as the near case in holds(), or the message would show a range
    // other than the one tested. With 200 and 5 percent, tol is 10 and the text is " (190..210)".
    const double tol = std::fabs(c.value.number) * c.tolerance / 100.0;
    return " (" + number_text(c.value.number - tol) + ".." + number_text(c.value.number + tol) + ")";
}

// Walks one object per dot-separated key: "a.b" looks up "a", then "b" inside it. Returns null
// when a key is missing or when the path goes on below something that is not an object. The
// pointer leads into the given state and is valid only as long as that object lives.
const nlohmann::ordered_json* find_path(const nlohmann::ordered_json& state, const std::string& path) {
    const nlohmann::ordered_json* at = &state;
    std::size_t from = 0;
    while (true) {
        const std::size_t dot = path.find('.', from);
        const std::string key = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
        if (dot == std::string::npos) return at;
        from = dot + 1;
    }
}

// The leaves under a group, for a message.
std::string leaves(const nlohmann::ordered_json& group, const std::string& prefix) {
    std::string s;
    for (auto it = group.begin(); it != group.end(); ++it) {
        // Nested groups are left out because naming one would be refused just like the group asked
        // about.
        if (it->is_object()) continue;
        if (!s.empty()) s += ", ";
        s += prefix + it.key();
    }
    return s;
}

// PNG bytes of a 240x240 0x00RRGGBB picture.
std::string png_bytes(const std::vector<std::uint32_t>& rgb, std::string& out) {
    cairo_surface_t* surface = frame_surface(rgb.data(), 1);
    out.clear();
    const cairo_status_t st = cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* d, unsigned int n) {
            // Cairo may hand over the PNG in several pieces, so each is appended. The lambda
            // captures nothing, as it must convert to a C function pointer; the string travels
            // through the closure argument instead.
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(d), n);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(surface);
    return st == CAIRO_STATUS_SUCCESS ? std::string{} : cairo_status_to_string(st);
}

// The picture is encoded in memory first, so an encoding error is reported before the target file
// is touched.
std::string write_png(const std::string& path, const std::vector<std::uint32_t>& rgb) {
    std::string bytes;
    if (std::string e = png_bytes(rgb, bytes); !e.empty()) return "cannot write " + in_quotes(path) + ": " + e;
    return write_file_atomically(path, bytes.data(), bytes.size());
}

// A reference picture as 0x00RRGGBB pixels; "" or why it cannot be had.
std::string read_png(const std::string& path, std::vector<std::uint32_t>& rgb, int& w, int& h) {
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted. Testing the type first also
    // keeps a pipe from blocking the run when cairo opens it.
    if (::stat(path.c_str(), &st) != 0) return "no reference " + in_quotes(path);
    if (!S_ISREG(st.st_mode)) return "reference " + in_quotes(path) + " is not a regular file";
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    // On failure cairo returns an error surface, not a null pointer, so the status has to be asked
    // for and the surface still destroyed.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        const std::string e = cairo_status_to_string(cairo_surface_status(s));
        cairo_surface_destroy(s);
        return "cannot read reference " + in_quotes(path) + ": " + e;
    }
    w = cairo_image_surface_get_width(s);
    h = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    // The stride is in bytes and may be larger than the visible row, so rows are found through it
    // and not through the width.
    const int stride = cairo_image_surface_get_stride(s);
    rgb.assign(static_cast<std::size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < w; ++x) rgb[y * w + x] = row[x] & 0xFFFFFF;
    }
    cairo_surface_destroy(s);
    return {};
}

// Works in a single pass over the input, so the ampersand that begins an inserted entity is not
// escaped a second time. Both quote characters are replaced, which makes the result usable in
// attributes as well as in element text.
std::string xml_escaped(std::string_view s) {
    const std::string p = printable(s);
    std::string out;
    for (const char c : p) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// The same file: by device and inode when both exist, else by name.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    std::string e;
    // The error text in e is not looked at: a name that could not be resolved comes back empty and
    // is dealt with by the last test.
    const std::string fa = follow_links(a, e), fb = follow_links(b, e);
    if (::stat(fa.c_str(), &sa) == 0 && ::stat(fb.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // A picture that has not been written yet has no inode, so names decide. Two empty names do
    // not count as the same file.
    return !fa.empty() && fa == fb;
}

}  // namespace

// For "tests/a.keys" and "ref/x.png" this gives "tests/ref/x.png"; for a script in the current
// folder the name is returned unchanged.
std::string script_relative(const std::string& script_path, const std::string& file) {
    const std::string folder = folder_of(script_path);
    return folder == "." ? file : folder + "/" + file;
}

// "menu.png" and "menu" both give "menu.actual.png". The size test keeps a file called just ".png"
// from ending up with an empty stem.
std::string actual_picture(const std::string& reference) {
    const std::string stem = reference.size() > 4 && reference.ends_with(".png") ? reference.substr(0, reference.size() - 4) : reference;
    return stem + ".actual.png";
}

std::string difference_picture(const std::string& reference) {
    const std::string stem = reference.size() > 4 && reference.ends_with(".png") ? reference.substr(0, reference.size() - 4) : reference;
    return stem + ".diff.png";
}

// Stops at the first problem and may by then have changed o and in, so a caller must not run with
// them after false. The references and named files are all collected before a written picture is
// compared with them, so a screenshot cannot replace a reference that only a later line names.
bool prepare_scenario(Options& o, RunInput& in, std::string& error) {
    const KeyScript& s = in.script;
    const std::string script = o.keys_file.value_or("");
    const std::string where = printable(script) + ":";
    auto at = [&](unsigned line) { return where + std::to_string(line) + ": "; };
    // Set-up: the command line may not say otherwise.
    if (s.setup.eeprom_line) {
        const std::string given = s.setup.no_eeprom ? "eeprom none" : "eeprom " + *s.setup.eeprom_file;
        if (o.eeprom_file || o.no_eeprom) {
            error = at(s.setup.eeprom_line) + "the script sets up the EEPROM (" + in_quotes(given) + "): leave out " +
                    (o.no_eeprom ? "--no-eeprom" : "--eeprom");
            return false;
        }
        if (s.setup.no_eeprom) {
            o.no_eeprom = true;
        } else {
            if (s.setup.eeprom_file->starts_with('/')) {
                error = at(s.setup.eeprom_line) + "eeprom takes a file name relative to the script's folder";
                return false;
            }
            // Read as the run's EEPROM, never written back: a script's inputs stay as they are.
            const std::string path = script_relative(script, *s.setup.eeprom_file);
            // A regular file only (a pipe would block the run), read no further than its 256 bytes.
            struct stat st {};
            const bool found = ::stat(path.c_str(), &st) == 0;
            if (!found || !S_ISREG(st.st_mode)) {
                error = at(s.setup.eeprom_line) + "cannot read EEPROM file " + in_quotes(path) + ": " +
                        (found ? "not a regular file" : std::strerror(errno));
                return false;
            }
            std::ifstream f(path, std::ios::binary);
            // One byte more than a valid file: a longer file yields 257 bytes and fails the size
            // test below, where a 256-byte read would have accepted its beginning.
            std::string bytes(257, '\0');
            f.read(bytes.data(), 257);
            bytes.resize(static_cast<std::size_t>(f.gcount()));
            // The script's EEPROM file is not stored in the options, so it is passed along as an
            // extra entry for the comparison.
            if (error = check_distinct_files(o, {{"the key script's eeprom", path}}); !error.empty()) return false;
            if (bytes.size() != 256) {
                error = at(s.setup.eeprom_line) + "EEPROM file " + in_quotes(path) + " has " +
                        std::to_string(bytes.size()) + " bytes, expected 256";
                return false;
            }
            std::copy(bytes.begin(), bytes.end(), in.eeprom.begin());
            in.eeprom_write_back = false;
        }
    }
    // Script faults go into the same plan as those of the command line, so the run sees one
    // combined set.
    for (const std::string& f : s.setup.faults) {
        if (std::string e = sim::add_fault(f, o.faults); !e.empty()) {
            error = where + " " + e;
            return false;
        }
    }
    // Inputs that no picture the script writes may replace.
    std::vector<std::pair<std::string, std::string>> inputs;  // path, what
    if (o.keys_file) inputs.emplace_back(*o.keys_file, "the key script");
    if (o.eeprom_file) inputs.emplace_back(*o.eeprom_file, "the EEPROM file");
    if (s.setup.eeprom_file) inputs.emplace_back(script_relative(script, *s.setup.eeprom_file), "the EEPROM file");
    if (o.image) inputs.emplace_back(*o.image, "the image");
    if (o.window_events) inputs.emplace_back(*o.window_events, "the window events");
    for (const Check& c : s.checks) {
        if (c.kind != Check::Kind::screenshot && c.kind != Check::Kind::expect_screen) continue;
        if (c.file.starts_with('/')) {
            error = at(c.line) + "a picture's file name is relative to the script's folder: " + in_quotes(c.file);
            return false;
        }
        if (c.kind == Check::Kind::expect_screen)
            inputs.emplace_back(script_relative(script, c.file), "the reference of line " + std::to_string(c.line));
    }
    // Nor the files the options name (inputs, and outputs written at the end).
    for (const FileOption& f : file_options)
        if (o.*f.path && f.role != FileRole::output) inputs.emplace_back(*(o.*f.path), f.option + std::string(" file"));
    // Kept apart from the inputs because the message differs and because an output path may be
    // "-", which is not compared as a file.
    std::vector<std::pair<std::string, std::string>> outputs;
    for (const FileOption& f : file_options)
        if (o.*f.path && f.role == FileRole::output) outputs.emplace_back(*(o.*f.path), f.option + std::string(" file"));
    for (const Check& c : s.checks) {
        std::vector<std::string> written;
        if (c.kind == Check::Kind::screenshot) written = {script_relative(script, c.file)};
        if (c.kind == Check::Kind::expect_screen) {
            const std::string ref = script_relative(script, c.file);
            // Both names count as written even though they appear only on a mismatch; whether the
            // screen will match is not known yet.
            written = {actual_picture(ref), difference_picture(ref)};
        }
        for (const std::string& w : written) {
            for (const auto& [path, what] : inputs) {
                if (same_file(w, path)) {
                    error = at(c.line) + in_quotes(w) + " would replace " + what;
                    return false;
                }
            }
            for (const auto& [path, what] : outputs) {
                if (path != "-" && same_file(w, path)) {
                    error = at(c.line) + in_quotes(w) + " is also the " + what;
                    return false;
                }
            }
            // A screenshot is written in the middle of the run, so a target that cannot be written
            // is reported now and not after part of the run has passed.
            if (c.kind == Check::Kind::screenshot) {
                if (std::string e = check_output_file("screenshot", w); !e.empty()) {
                    error = at(c.line) + e;
                    return false;
                }
            }
        }
    }
    return true;
}

// Script, board and engine are held by reference and must outlive this object. The object itself
// must stay in place while the board still holds its events, because their callbacks capture this.
ScenarioRun::ScenarioRun(const KeyScript& script, std::string script_name, sim::Board& board, Engine& engine,
                         bool stop_on_failure)
    : script_(script),
      name_(std::move(script_name)),
      board_(board),
      engine_(engine),
      stop_on_failure_(stop_on_failure),
      done_(script.checks.size(), false) {}

// Finds a misspelt path or a comparison of the wrong type before any virtual time is spent. Only
// expect and wait-until carry a condition, so the picture checks are passed over. The first
// problem ends the search.
std::string ScenarioRun::check_paths(const nlohmann::ordered_json& state) const {
    for (const Check& c : script_.checks) {
        if (c.kind != Check::Kind::expect && c.kind != Check::Kind::wait_until) continue;
        const std::string at = name_ + ":" + std::to_string(c.line) + ": ";
        const Condition& k = c.condition;
        const nlohmann::ordered_json* v = find_path(state, k.path);
        if (!v) return at + "the state has no value " + in_quotes(k.path) + " (its groups: settings, menu, dac_out, pwm_out, store, eeprom, panel, and t_ms)";
        // The message lists the group's plain values with their full paths, ready to be copied
        // into the script.
        if (v->is_object()) return at + in_quotes(k.path) + " is a group of values: " + leaves(*v, k.path + ".");
        if (v->is_array()) return at + in_quotes(k.path) + " is a list, not a value";
        const bool number = v->is_number();
        const bool boolean = v->is_boolean();
        using Kind = Expected::Kind;
        if (number && k.value.kind != Kind::number)
            return at + k.path + " is a number: " + in_quotes(k.value.kind == Kind::word ? k.value.word : (k.value.boolean ? "true" : "false")) + " is not";
        if (boolean && k.value.kind != Kind::boolean)
            return at + k.path + " is true or false, not " + in_quotes(k.value.kind == Kind::word ? k.value.word : number_text(k.value.number));
        // Ordering and nearness have no meaning for a text value, so a number on the other side is
        // refused with these operators.
        if (!number && !boolean && k.value.kind == Kind::number && k.op != CompareOp::eq && k.op != CompareOp::ne)
            return at + k.path + " is a word: it compares with == and != only";
    }
    return {};
}

// The end values must be stored before start_segment is called: a script without wait-until has a
// single segment, and its end is scheduled right there.
void ScenarioRun::arm(sim::Ticks start, std::optional<std::uint64_t> end_after_ms, sim::Ticks min_end) {
    end_after_ms_ = end_after_ms;
    min_end_ = min_end;
    started_ = std::chrono::steady_clock::now();
    start_segment(0, start);
}

// Times in a segment count from the segment's own start, as that start is known only once the
// preceding wait-until has resolved. A key at offset 30 ms in a segment that starts at 120 ms is
// pressed at 150 ms.
void ScenarioRun::start_segment(unsigned segment, sim::Ticks at) {
    for (const KeyEvent& e : script_.events) {
        if (e.segment != segment) continue;
        // The event is captured by value, so the callback does not depend on the loop's reference.
        board_.schedule_at(at + e.t, [this, e] { board_.set_key(e.key, e.pressed); });
    }
    for (std::size_t i = 0; i < script_.checks.size(); ++i) {
        const Check& c = script_.checks[i];
        if (c.segment != segment) continue;
        // The index is captured, not the check, because it also selects the entry in done_.
        board_.schedule_at(at + c.t, [this, i] { run_check(i); });
    }
    // The last segment has no wait-until: the script is done at its end.
    if (segment + 1 == script_.segment_ms.size() && end_after_ms_) {
        // Only here is the end of the script known, since each earlier wait can move it. A last
        // segment starting at 500 ms, 200 ms long and with 100 ms to follow, ends at 800 ms, or at
        // min_end_ if that is later.
        const sim::Ticks end = std::max(min_end_, at + (script_.segment_ms[segment] + *end_after_ms_) * sim::ticks_per_ms);
        board_.schedule_at(end, [this] { engine_.end_now(); });
    }
}

nlohmann::ordered_json ScenarioRun::state() const { return state_json(board_, engine_.firmware_state()); }

// got receives the value as text even when the condition holds; poll and run_check use it only for
// failure messages. A path that has vanished from the state counts as not holding, whatever the
// operator.
bool ScenarioRun::holds(const Condition& c, const nlohmann::ordered_json& state, std::string& got) const {
    const nlohmann::ordered_json* v = find_path(state, c.path);
    if (!v) {
        got = "no such value";
        return false;
    }
    got = value_text(*v);
    const Expected& e = c.value;
    if (v->is_number() && e.kind == Expected::Kind::number) {
        const double x = v->get<double>();
        switch (c.op) {
        case CompareOp::eq: return x == e.number;
        case CompareOp::ne: return x != e.number;
        case CompareOp::lt: return x < e.number;
        case CompareOp::le: return x <= e.number;
        case CompareOp::gt: return x > e.number;
        case CompareOp::ge: return x >= e.number;
        case CompareOp::near: {
            // The tolerance is a share of the expected number or an absolute amount, and both
            // limits belong to the range: 50 with 10 percent accepts 45 and 55. fabs keeps the
            // tolerance positive for negative expected numbers.
            const double tol = c.tolerance_pct ? std::fabs(e.number) * c.tolerance / 100.0 : c.tolerance;
            return std::fabs(x - e.number) <= tol;
        }
        }
    }
    bool same = false;
    if (v->is_boolean() && e.kind == Expected::Kind::boolean) same = v->get<bool>() == e.boolean;
    else if (e.kind == Expected::Kind::word) same = got == e.word;
    if (c.op == CompareOp::eq) return same;
    // A boolean compared with a word satisfies neither == nor !=, so a mismatch of types cannot
    // pass as "not equal".
    if (c.op == CompareOp::ne) return !same && (v->is_boolean() == (e.kind == Expected::Kind::boolean));
    return false;
}

// Prints at once, so a failure shows up while the run is still going, and keeps the message for
// the reports. The text has been moved into the list by then, which is why it is printed from
// there.
void ScenarioRun::fail(const Check& c, std::string message) {
    failures_.push_back({c.line, std::move(message)});
    std::fprintf(stderr, "%s:%u: %s\n", printable(name_).c_str(), c.line, printable(failures_.back().message).c_str());
    if (stop_on_failure_) {
        // Set together with end_now because events already scheduled may still fire; run_check and
        // poll return early when they see it.
        stopped_ = true;
        engine_.end_now();
    }
}

void ScenarioRun::run_check(std::size_t i) {
    // Callbacks cannot be withdrawn from here, so a late one is made harmless by this test.
    if (ended_ || stopped_) return;
    const Check& c = script_.checks[i];
    switch (c.kind) {
    case Check::Kind::expect: {
        done_[i] = true;
        std::string got;
        if (!holds(c.condition, state(), got))
            fail(c, "expected " + c.condition.text + range_text(c.condition) + ", got " + got + " (at " + ms_text(board_.now()) + ")");
        break;
    }
    case Check::Kind::wait_until:
        // done_ is not set yet: a wait that is still polling when the run ends has to count as
        // unreached in finish(). A limit of 5 ms at time 100 ms gives a deadline of 105 ms.
        poll(i, board_.now() + c.within_ms * sim::ticks_per_ms);
        break;
    case Check::Kind::screenshot:
        done_[i] = true;
        screenshot(c);
        break;
    case Check::Kind::expect_screen:
        done_[i] = true;
        expect_screen(c);
        break;
    }
}

// Looks once, then either starts the next segment or schedules itself again. Each wait-until thus
// has at most one pending poll, and its segment's successor is started exactly once, by success or
// by time-out.
void ScenarioRun::poll(std::size_t i, sim::Ticks deadline) {
    if (ended_ || stopped_) return;
    const Check& c = script_.checks[i];
    std::string got;
    const sim::Ticks now = board_.now();
    // Tested before the deadline, so a condition that becomes true exactly at the deadline still
    // passes, and a limit of 0 ms still gets one look.
    if (holds(c.condition, state(), got)) {
        done_[i] = true;
        start_segment(c.segment + 1, now);
        return;
    }
    if (now >= deadline) {
        done_[i] = true;
        fail(c, "expected " + c.condition.text + range_text(c.condition) + " within " + grouped(c.within_ms) + " ms, got " + got + " (at " +
                    ms_text(now) + ")");
        // The rest of the script still runs, from the time-out on.
        start_segment(c.segment + 1, now);
        return;
    }
    board_.schedule_at(std::min(deadline, now + poll_ticks), [this, i, deadline] { poll(i, deadline); });
}

void ScenarioRun::screenshot(const Check& c) {
    std::vector<std::uint32_t> seen(panel_size * panel_size);
    panel_as_seen(board_.panel(), seen.data());
    const std::string path = script_relative(name_, c.file);
    // A picture that cannot be written counts as a failed step, so it appears in the reports and
    // obeys stop_on_failure.
    if (std::string e = write_png(path, seen); !e.empty()) fail(c, "screenshot: " + e);
}

// Compares the panel with the reference pixel by pixel. A match writes nothing; a mismatch saves
// the present screen and a difference picture and reports the count and the bounding box. An
// unusable reference also fails the step, and only the present screen is saved then.
void ScenarioRun::expect_screen(const Check& c) {
    std::vector<std::uint32_t> seen(panel_size * panel_size);
    panel_as_seen(board_.panel(), seen.data());
    const std::string ref = script_relative(name_, c.file);
    const std::string actual = actual_picture(ref), diff = difference_picture(ref);
    std::vector<std::uint32_t> want;
    int w = 0, h = 0;
    std::string problem = read_png(ref, want, w, h);
    if (problem.empty() && (w != panel_size || h != panel_size))
        problem = "reference " + in_quotes(ref) + " is " + std::to_string(w) + "x" + std::to_string(h) +
                  " pixels, the panel 240x240";
    if (!problem.empty()) {
        // Saving the screen even without a usable reference lets a maintainer inspect it and adopt
        // it as the reference.
        std::string e = write_png(actual, seen);
        fail(c, "expected the screen to match " + in_quotes(ref) + ", got " + problem +
                    (e.empty() ? "; the screen now is in " + in_quotes(actual) : "; " + e));
        return;
    }
    const int tol = static_cast<int>(c.channel_tolerance);
    std::uint64_t differ = 0;
    // Starting from an inverted box lets the first differing pixel set all four sides through min
    // and max.
    int x0 = panel_size, y0 = panel_size, x1 = -1, y1 = -1;
    std::vector<std::uint32_t> picture(seen.size());
    for (int y = 0; y < panel_size; ++y) {
        for (int x = 0; x < panel_size; ++x) {
            const std::uint32_t a = seen[y * panel_size + x], b = want[y * panel_size + x];
            bool off = false;
            // Visits blue, green and red in turn. One channel beyond the tolerance is enough: with
            // a tolerance of 8, 100 against 108 matches and 100 against 109 does not.
            for (int shift = 0; shift <= 16; shift += 8) {
                const int da = static_cast<int>((a >> shift) & 0xFF), db = static_cast<int>((b >> shift) & 0xFF);
                if (std::abs(da - db) > tol) off = true;
            }
            // The difference picture: the reference dimmed to grey, the pixels that differ in red.
            const std::uint32_t luma = (((b >> 16) & 0xFF) * 3 + ((b >> 8) & 0xFF) * 6 + (b & 0xFF)) / 10 / 3;
            // The weights add up to 10 and the result is divided by 3, so white becomes 85 of 255.
            // The reference stays dark enough for pure red to stand out.
            picture[y * panel_size + x] = off ? 0xFF0000u : (luma << 16) | (luma << 8) | luma;
            if (!off) continue;
            ++differ;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    }
    if (differ == 0) return;
    std::string e = write_png(actual, seen);
    // The second picture is tried only after the first was written, so e holds the first error and
    // the message names both files only if both exist.
    if (e.empty()) e = write_png(diff, picture);
    fail(c, "expected the screen to match " + in_quotes(ref) +
                (tol ? " (within " + std::to_string(tol) + " per channel)" : std::string{}) + ", got " +
                grouped(differ) + " pixel" + (differ == 1 ? "" : "s") + " different in x " + std::to_string(x0) +
                ".." + std::to_string(x1) + ", y " + std::to_string(y0) + ".." + std::to_string(y1) + " (at " +
                ms_text(board_.now()) + ")" +
                (e.empty() ? "; actual " + in_quotes(actual) + ", difference " + in_quotes(diff) : "; " + e));
}

// Call it once the engine has returned; a second call does nothing. The wall time runs from arm(),
// so that must have come first, and junit() prints the value stored here.
void ScenarioRun::finish(bool unreached_fail) {
    if (ended_) return;
    ended_ = true;
    wall_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    for (std::size_t i = 0; i < script_.checks.size(); ++i) {
        // A step is done once it was judged, whether it passed or failed, so nothing is reported
        // twice.
        if (done_[i]) continue;
        const Check& c = script_.checks[i];
        // After --stop-on-failure the rest was skipped on purpose.
        if (stopped_ || !unreached_fail) break;
        fail(c, std::string("expected this step to run, got the end of the run first (at ") + ms_text(board_.now()) + ")");
    }
}

std::string ScenarioRun::report() const {
    std::string s;
    for (const Failure& f : failures_) s += name_ + ":" + std::to_string(f.line) + ": " + f.message + "\n";
    return s;
}

// Call after finish(), or the time is zero and unreached steps are missing. A non-empty fault is
// the engine's own failure and becomes an error element beside any failed expectations.
std::string ScenarioRun::junit(const std::string& runner_name, const std::string& fault) const {
    // Without a slash, npos + 1 wraps to 0 and the whole name is kept. "tests/menu.keys" becomes
    // the test case "menu".
    std::string stem = name_.substr(name_.find_last_of('/') + 1);
    if (stem.ends_with(".keys")) stem.resize(stem.size() - 5);
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", wall_s_);
    const std::string n_fail = std::to_string(failures_.size());
    const std::string n_err = fault.empty() ? "0" : "1";
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites tests=\"1\" failures=\"" + n_fail + "\" errors=\"" + n_err + "\" time=\"" + time + "\">\n";
    x += "  <testsuite name=\"" + xml_escaped(runner_name) + "\" tests=\"1\" failures=\"" + n_fail + "\" errors=\"" +
         n_err + "\" skipped=\"0\" time=\"" + time + "\">\n";
    x += "    <testcase name=\"" + xml_escaped(stem) + "\" classname=\"" + xml_escaped(runner_name) + ".scenarios\" file=\"" +
         xml_escaped(name_) + "\" time=\"" + time + "\"";
    // A clean run closes the testcase element at once, since it has no children; otherwise the tag
    // stays open for the failure and error elements.
    if (failures_.empty() && fault.empty()) return x + "/>\n  </testsuite>\n</testsuites>\n";
    x += ">\n";
    for (const Failure& f : failures_) {
        const std::string where = name_ + ":" + std::to_string(f.line);
        x += "      <failure message=\"" + xml_escaped(f.message) + "\" type=\"expectation\">" + xml_escaped(where + ": " + f.message) +
             "</failure>\n";
    }
    if (!fault.empty()) x += "      <error message=\"" + xml_escaped(fault) + "\" type=\"fault\"/>\n";
    return x + "    </testcase>\n  </testsuite>\n</testsuites>\n";
}

}  // namespace runner
