/*
 * Turns the text of a key script into key press and release events stamped in simulator ticks, and
 * supplies two small number helpers. parse_key_script reads line by line and moves a running clock
 * in milliseconds: waits advance it, while taps and holds also add events through `press`. Each
 * step is checked against the 24-hour limit before the clock moves, and the first bad line ends
 * the parse with its number in the message.
 */
#include <cctype>
#include <charconv>
#include <sstream>
#include <string_view>

#include "sim/runner/input.hpp"
#include "sim/runner/runner.hpp"

namespace runner {
namespace {

// A tap takes 250 ms in all, 100 pressed and 150 released, so "tap next*3" at time 0 presses at 0,
// 250 and 500 ms and leaves the clock at 750.
constexpr std::uint64_t tap_press_ms = 100;
constexpr std::uint64_t after_release_ms = 150;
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

// A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets one
// before the 2 and one before the 5, giving 1,234,567.
std::string grouped(std::uint64_t v) {
    const std::string d = std::to_string(v);
    std::string s;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i && (d.size() - i) % 3 == 0) s += ',';
        s += d[i];
    }
    return s;
}

// The whole text must be digits that fit 64 bits: "", "-5", "+5", "12ms" and an overflowing number
// all give nullopt.
std::optional<std::uint64_t> parse_count(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<KeyScript> parse_key_script(const std::string& text, std::string& error) {
    KeyScript script;
    std::uint64_t now_ms = 0;
    std::istringstream in(text);
    std::string line;
    unsigned line_no = 0;
    auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(line_no) + ": " + what;
        return std::nullopt;
    };
    // Time only moves on while the script stays within its limit, so no sum of
    // steps can wrap the clock.
    auto fits = [&](std::uint64_t ms) { return ms <= max_script_ms - now_ms; };
    // Callers must first pass ms + after_release_ms through `fits`. A 500 ms hold at 1000 presses
    // at 1000, releases at 1500 and leaves the clock at 1650.
    auto press = [&](sim::Key key, std::uint64_t ms) {
        script.events.push_back({now_ms * sim::ticks_per_ms, key, true});
        now_ms += ms;
        script.events.push_back({now_ms * sim::ticks_per_ms, key, false});
        now_ms += after_release_ms;
    };
    const std::string too_long = "script runs longer than 24 hours";
    while (std::getline(in, line)) {
        ++line_no;
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        // Splitting on white space also drops the carriage return of a CRLF line.
        for (std::string s; words >> s;) w.push_back(s);
        if (w.empty()) continue;
        const std::string& verb = w[0];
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
                // With this cap the product below is at most 25,000,000 ms, so it cannot overflow.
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
            // The plain comparison comes first because adding 150 to a value near the 64-bit
            // maximum would wrap to a small number and pass `fits`.
            if (*ms > max_script_ms || !fits(*ms + after_release_ms)) return fail(too_long);
            press(*key, *ms);
        } else {
            return fail("unknown step " + in_quotes(verb) + " (steps: wait, tap, hold)");
        }
    }
    // Includes the gap after the last release and any trailing wait, so it can lie beyond the last
    // event.
    script.length_ms = now_ms;
    return script;
}

}  // namespace runner
