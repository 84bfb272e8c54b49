/*
 * Parses a key script into timed key events, checks and set-up lines, and holds the small parsers
 * for counts, numbers and conditions that it needs. A clock in milliseconds runs along as the
 * steps are read, and each event or check is stamped with its value in ticks. A wait-until ends at
 * a moment unknown while parsing, so it closes a segment and the clock starts again from 0 in the
 * next. The first bad line ends the parse with its number, and no partial script is returned.
 */
#include "sim/runner/keyscript.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>
#include <string_view>

#include "sim/runner/input.hpp"
#include "sim/faults.hpp"
#include "sim/runner/runner.hpp"

namespace runner {
namespace {

// One tap takes 100 + 150 = 250 ms of script time; the gap after release applies to hold as well.
constexpr std::uint64_t tap_press_ms = 100;
constexpr std::uint64_t after_release_ms = 150;
// 86,400,000 ms, the same upper limit as the help gives for --ms.
constexpr std::uint64_t max_script_ms = 24ull * 3600 * 1000;

std::optional<sim::Key> key_named(std::string_view name) {
    if (name == "page") return sim::Key::page;
    if (name == "next") return sim::Key::next;
    if (name == "down") return sim::Key::down;
    if (name == "spare") return sim::Key::spare;
    if (name == "up") return sim::Key::up;
    return std::nullopt;
}

}  // namespace

std::string grouped(std::uint64_t v) {
    const std::string d = std::to_string(v);
    std::string s;
    for (std::size_t i = 0; i < d.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: in 1234567 before the 2 (six
        // left) and the 5 (three left). The test on i keeps 123456 from starting with one.
        if (i && (d.size() - i) % 3 == 0) s += ',';
        s += d[i];
    }
    return s;
}

std::optional<std::uint64_t> parse_count(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars takes no sign or space for an unsigned type and reports overflow, so "-1", " 5"
    // and 2^64 are refused. The end test refuses trailing text, as in "10ms".
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

namespace {

// Letters, digits and underscores joined by single dots: settings.wave.freq passes, while "a..b",
// ".a" and "a." do not.
bool is_path(std::string_view p) {
    if (p.empty() || p.front() == '.' || p.back() == '.') return false;
    char prev = '.';
    for (const char c : p) {
        // The cast matters: isalnum is undefined for a negative char, which a byte above 127 may
        // be.
        const bool word = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        if (!word && c != '.') return false;
        if (c == '.' && prev == '.') return false;
        prev = c;
    }
    return true;
}

std::optional<double> parse_number(std::string_view s) {
    if (s.empty() || s.front() == '+') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reads "inf" and "nan" as numbers; isfinite turns them away, so parse_value takes
    // them as words.
    if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<CompareOp> parse_op(std::string_view s) {
    if (s == "==") return CompareOp::eq;
    if (s == "!=") return CompareOp::ne;
    if (s == "<") return CompareOp::lt;
    if (s == "<=") return CompareOp::le;
    if (s == ">") return CompareOp::gt;
    if (s == ">=") return CompareOp::ge;
    if (s == "~") return CompareOp::near;
    return std::nullopt;
}

// Cannot fail: what is neither a number nor true or false becomes a word. "1e3" is the number
// 1000, "true" a boolean and "sine" a word.
Expected parse_value(std::string_view s) {
    Expected e;
    if (auto n = parse_number(s)) {
        // kind is not set here, so its default has to be number.
        e.number = *n;
    } else if (s == "true" || s == "false") {
        e.kind = Expected::Kind::boolean;
        e.boolean = s == "true";
    } else {
        e.kind = Expected::Kind::word;
        e.word = s;
    }
    return e;
}

// PATH OP VALUE or PATH ~ VALUE TOL at w[0..]; the count of words taken, or 0
// with an error.
std::size_t parse_condition(const std::vector<std::string>& w, std::size_t from, Condition& c, std::string& error) {
    // from must not be past the end of w, or this would wrap; both callers pass 1 and have at
    // least the verb in w.
    const std::size_t n = w.size() - from;
    if (n < 3) {
        error = "needs PATH OP VALUE (OP: == != < <= > >= ~)";
        return 0;
    }
    if (!is_path(w[from])) {
        error = in_quotes(w[from]) + " is not a state path (keys joined by '.', as settings.wave.freq)";
        return 0;
    }
    c.path = w[from];
    auto op = parse_op(w[from + 1]);
    if (!op) {
        error = "unknown comparison " + in_quotes(w[from + 1]) + " (== != < <= > >= ~)";
        return 0;
    }
    c.op = *op;
    c.value = parse_value(w[from + 2]);
    std::size_t used = 3;
    // ~ falls under this too, so a word or a boolean can be tested with == and != but not with a
    // tolerance.
    const bool ordering = c.op != CompareOp::eq && c.op != CompareOp::ne;
    if (ordering && c.value.kind != Expected::Kind::number) {
        error = w[from + 1] + " compares numbers: " + in_quotes(w[from + 2]) + " is not a number";
        return 0;
    }
    if (c.op == CompareOp::near) {
        if (n < 4) {
            error = "~ needs a tolerance after the value (absolute, or in %)";
            return 0;
        }
        std::string_view tol = w[from + 3];
        // "0.5%" gives 0.5 with tolerance_pct set, "0.5" an absolute 0.5. A bare "%" leaves an
        // empty text, which parse_number refuses.
        c.tolerance_pct = !tol.empty() && tol.back() == '%';
        if (c.tolerance_pct) tol.remove_suffix(1);
        auto t = parse_number(tol);
        if (!t || *t < 0) {
            error = in_quotes(w[from + 3]) + " is not a tolerance (a number not below 0, or a percentage such as 0.5%)";
            return 0;
        }
        c.tolerance = *t;
        used = 4;
    }
    // Joined again with single spaces, whatever the script had between the words. A wait-until's
    // time-out is not part of it.
    c.text.clear();
    for (std::size_t i = from; i < from + used; ++i) c.text += (i > from ? " " : "") + w[i];
    return used;
}

}  // namespace

std::optional<KeyScript> parse_key_script(const std::string& text, std::string& error) {
    KeyScript script;
    std::uint64_t now_ms = 0;   // in the current segment
    std::uint64_t total_ms = 0; // the segments before it, each wait-until to its time-out
    unsigned segment = 0;
    bool stepped = false;       // a step came: set-up lines are over
    std::istringstream in(text);
    std::string line;
    unsigned line_no = 0;
    // Returns nullopt so that a step can set the error and end the parse in one return statement.
    auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(line_no) + ": " + what;
        return std::nullopt;
    };
    // Time only moves on while the script stays within its limit, so no sum of
    // steps can wrap the clock.
    auto fits = [&](std::uint64_t ms) { return ms <= max_script_ms - total_ms - now_ms; };
    // From 3000 ms a tap goes down at 3000 and up at 3100 and leaves the clock at 3250. The caller
    // must have passed the whole time, gap included, through fits first.
    auto press = [&](sim::Key key, std::uint64_t ms) {
        script.events.push_back({now_ms * sim::ticks_per_ms, key, true, segment});
        now_ms += ms;
        script.events.push_back({now_ms * sim::ticks_per_ms, key, false, segment});
        now_ms += after_release_ms;
    };
    // A check takes no script time, so several can share one moment. The reference points into
    // script.checks and may dangle once another check is added, so fill it in straight away.
    auto check = [&](Check::Kind kind) -> Check& {
        Check& c = script.checks.emplace_back();
        c.kind = kind;
        c.line = line_no;
        c.t = now_ms * sim::ticks_per_ms;
        c.segment = segment;
        return c;
    };
    const std::string too_long = "script runs longer than 24 hours";
    const std::string steps = "(steps: wait, tap, hold, expect, wait-until, screenshot, expect-screen, eeprom, fault)";
    while (std::getline(in, line)) {
        ++line_no;
        // A '#' starts a comment even inside a word, and words are split at white space, so a file
        // name in a script can hold neither.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        if (w.empty()) continue;
        const std::string& verb = w[0];
        if (verb == "eeprom" || verb == "fault") {
            if (stepped) return fail(verb + " sets up the run: it goes before the first step");
            if (w.size() != 2)
                return fail(verb == "eeprom" ? "eeprom takes none or one file name" : "fault takes one fault, as --fault");
            if (verb == "fault") {
                sim::FaultPlan plan;
                // The plan is thrown away: add_fault runs just to have a bad fault refused with
                // its line number, and the text itself is what the script keeps.
                if (std::string e = sim::add_fault(w[1], plan); !e.empty()) return fail(e);
                script.setup.faults.push_back(w[1]);
                continue;
            }
            // eeprom_line doubles as the mark that the line was given, which works because lines
            // count from 1. It catches none followed by a file as well.
            if (script.setup.eeprom_line) return fail("eeprom is given twice (line " + std::to_string(script.setup.eeprom_line) + ")");
            script.setup.eeprom_line = line_no;
            // none is a reserved word here; a file of that name has to be written as ./none.
            if (w[1] == "none") script.setup.no_eeprom = true;
            else script.setup.eeprom_file = w[1];
            continue;
        }
        stepped = true;
        if (verb == "wait") {
            if (w.size() != 2) return fail("wait takes one number of milliseconds");
            auto ms = parse_count(w[1]);
            if (!ms) return fail(in_quotes(w[1]) + " is not a number of milliseconds");
            if (!fits(*ms)) return fail(too_long);
            now_ms += *ms;
        } else if (verb == "tap") {
            if (w.size() != 2) return fail("tap takes one key, optionally KEY*N");
            std::string_view arg = w[1];
            std::uint64_t times = 1;
            if (auto star = arg.find('*'); star != std::string_view::npos) {
                auto n = parse_count(arg.substr(star + 1));
                if (!n || *n == 0) return fail(in_quotes(arg.substr(star + 1)) + " is not a repeat count");
                // With this cap the product below is at most 100000 * 250 = 25,000,000 ms, so it
                // cannot wrap, and one line adds at most 200,000 key events.
                if (*n > 100000) return fail("repeat count " + std::to_string(*n) + " is too large");
                times = *n;
                arg = arg.substr(0, star);
            }
            auto key = key_named(arg);
            if (!key) return fail("unknown key " + in_quotes(arg) + " (keys: page next down spare up)");
            if (!fits(times * (tap_press_ms + after_release_ms))) return fail(too_long);
            for (std::uint64_t i = 0; i < times; ++i) press(*key, tap_press_ms);
        } else if (verb == "hold") {
            if (w.size() != 3) return fail("hold takes a key and a number of milliseconds");
            auto key = key_named(w[1]);
            if (!key) return fail("unknown key " + in_quotes(w[1]) + " (keys: page next down spare up)");
            auto ms = parse_count(w[2]);
            if (!ms) return fail(in_quotes(w[2]) + " is not a number of milliseconds");
            // The first test comes before the sum because a count near 2^64 plus 150 would wrap to
            // a small number and pass fits.
            if (*ms > max_script_ms || !fits(*ms + after_release_ms)) return fail(too_long);
            press(*key, *ms);
        } else if (verb == "expect") {
            Condition c;
            const std::size_t used = parse_condition(w, 1, c, error);
            // The reason is copied into a new string before fail overwrites error with the line
            // number in front.
            if (!used) return fail("expect " + error);
            if (w.size() != 1 + used)
                return fail("expect takes PATH OP VALUE, or PATH ~ VALUE TOL: " + in_quotes(w[1 + used]) + " is one word too many");
            check(Check::Kind::expect).condition = std::move(c);
        } else if (verb == "wait-until") {
            Condition c;
            const std::size_t used = parse_condition(w, 1, c, error);
            if (!used) return fail("wait-until " + error);
            // The verb, the condition and the time-out: PATH ~ 100 1% 500 uses 4 words, so w must
            // have 6 and the time-out is w[5].
            if (w.size() != 2 + used) return fail("wait-until takes a condition and a time-out in milliseconds (PATH OP VALUE MS)");
            auto ms = parse_count(w[1 + used]);
            if (!ms || *ms == 0) return fail(in_quotes(w[1 + used]) + " is not a time-out in milliseconds (1 or more)");
            if (!fits(*ms)) return fail(too_long);
            // Added before the segment moves on, so the check carries the number and time of the
            // segment it ends.
            Check& k = check(Check::Kind::wait_until);
            k.condition = std::move(c);
            k.within_ms = *ms;
            // The next steps run from the moment the condition held.
            script.segment_ms.back() = now_ms;
            // Counts the full time-out, the longest the wait can take, so the 24-hour limit covers
            // a run in which each wait runs out. A wait-until of 500 at 3000 ms brings total_ms to
            // 3500 and the clock back to 0.
            total_ms += now_ms + *ms;
            now_ms = 0;
            ++segment;
            // Keeps one entry for each segment, so that back() belongs to the current one. The
            // first entry has to be there already in a new KeyScript.
            script.segment_ms.push_back(0);
        } else if (verb == "screenshot") {
            if (w.size() != 2) return fail("screenshot takes one PNG file name");
            check(Check::Kind::screenshot).file = w[1];
        } else if (verb == "expect-screen") {
            if (w.size() != 2 && w.size() != 3) return fail("expect-screen takes a PNG file name and optionally a tolerance");
            // Without a third word the tolerance is 0.
            unsigned tol = 0;
            if (w.size() == 3) {
                auto t = parse_count(w[2]);
                if (!t || *t > 255) return fail(in_quotes(w[2]) + " is not a tolerance per colour channel (0..255)");
                tol = static_cast<unsigned>(*t);
            }
            Check& k = check(Check::Kind::expect_screen);
            k.file = w[1];
            k.channel_tolerance = tol;
        } else {
            return fail("unknown step " + in_quotes(verb) + " " + steps);
        }
    }
    // Closes the last segment, which no wait-until has ended. A text with no steps is not an
    // error: it gives a script of length 0.
    script.segment_ms.back() = now_ms;
    script.length_ms = total_ms + now_ms;
    return script;
}

}  // namespace runner
