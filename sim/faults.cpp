/*
 * Turns the text of one fault into an entry in a FaultPlan. The text is split at its colons into a
 * name and fields, the name picks a branch, and that branch checks the number of fields before it
 * reads them as bounded numbers. Success returns an empty string; a refusal returns one line that
 * quotes the whole text, escaped. Calls on the same plan accumulate, so a fault with a single slot
 * is refused when that slot is already filled, while list faults may be repeated.
 */
#include "sim/faults.hpp"

#include <charconv>
#include <optional>

#include "sim/board.hpp"
#include "sim/escape.hpp"

namespace sim {

const char* const fault_syntax =
    "i2c-nack:N[:B], i2c-stuck:MS, power-cut:write=N[:SEED], power-cut:ms=T[:SEED], spi-stall:MS, "
    "dac-underrun:MS, hsi48-dead, bounce:MS[:SEED]";

namespace {

constexpr std::uint64_t max_ms = 24ull * 3600 * 1000;  // the longest run
constexpr std::uint64_t max_bounce_ms = 1000;
constexpr std::uint64_t max_count = 0xFFFF'FFFFull;
constexpr std::uint64_t max_byte = 0xFFFF;

// The whole field must be decimal digits: a sign, a space or a trailing letter leaves characters
// unread or fails at once, and a value past 64 bits sets ec. So "12" gives 12, while "", "-1" and
// "12ms" give nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The fault's text split at ':' into its name and up to three fields.
struct Fields {
    // These views point into the text passed to split(), so they must not outlive it.
    std::string_view name;
    std::vector<std::string_view> fields;
};

Fields split(std::string_view text) {
    Fields p;
    std::size_t colon = text.find(':');
    p.name = text.substr(0, colon);
    // Each colon opens a field, even an empty one: "bounce:" yields one empty field, which passes
    // the count check and is then refused by number(). "power-cut:write=3:7" yields "write=3" and
    // "7".
    while (colon != std::string_view::npos) {
        text = text.substr(colon + 1);
        colon = text.find(':');
        p.fields.push_back(text.substr(0, colon));
    }
    return p;
}

}  // namespace

// Seeds are left out because a seed alone causes no fault. Times compare with none, not 0, since 0
// ms is a valid time.
bool FaultPlan::empty() const {
    return i2c_nack.empty() && i2c_stuck_at == none && power_cut_write == 0 && power_cut_at == none &&
           spi_stall_at == none && dac_underrun_at.empty() && !hsi48_dead && bounce == 0;
}

std::string add_fault(std::string_view text, FaultPlan& plan) {
    const Fields p = split(text);
    const std::string quoted = in_quotes(text);
    const std::string name(p.name);
    auto bad = [&](const std::string& what) { return "--fault " + quoted + ": " + what; };
    // Must pass before a field is read, as the field helpers index p.fields unchecked.
    auto fields = [&](std::size_t lo, std::size_t hi) { return p.fields.size() >= lo && p.fields.size() <= hi; };
    // A field as a number within lo..hi, or nullopt.
    auto field = [&](std::size_t i, std::uint64_t lo, std::uint64_t hi) -> std::optional<std::uint64_t> {
        auto v = number(p.fields[i]);
        if (!v || *v < lo || *v > hi) return std::nullopt;
        return v;
    };
    auto ms_at = [&](std::size_t i) -> std::optional<Ticks> {
        auto v = field(i, 0, max_ms);
        if (!v) return std::nullopt;
        return *v * ticks_per_ms;
    };
    auto twice = [&] { return bad(name + " is given twice"); };
    const std::string ms_range = "MS is a time in milliseconds from reset (0.." + std::to_string(max_ms) + ")";

    if (name == "i2c-nack") {
        if (!fields(1, 2)) return bad("expected i2c-nack:N or i2c-nack:N:B");
        auto n = field(0, 1, max_count);
        if (!n) return bad("N counts transfers from 1");
        // Without B the address byte is refused: "i2c-nack:3" stores {3, 0}.
        std::uint64_t b = 0;
        if (p.fields.size() == 2) {
            auto v = field(1, 0, max_byte);
            if (!v) return bad("B is a byte of the transfer (0 = the address byte, up to " +
                               std::to_string(max_byte) + ")");
            b = *v;
        }
        plan.i2c_nack.push_back({*n, static_cast<std::uint32_t>(b)});
        return "";
    }
    if (name == "i2c-stuck" || name == "spi-stall" || name == "dac-underrun") {
        if (!fields(1, 1)) return bad("expected " + name + ":MS");
        auto t = ms_at(0);
        if (!t) return bad(ms_range);
        if (name == "dac-underrun") {
            plan.dac_underrun_at.push_back(*t);
            return "";
        }
        // dac-underrun has already returned, so the name here is one of two, each with its own
        // slot.
        Ticks& at = name == "i2c-stuck" ? plan.i2c_stuck_at : plan.spi_stall_at;
        if (at != FaultPlan::none) return twice();
        at = *t;
        return "";
    }
    if (name == "power-cut") {
        if (!fields(1, 2)) return bad("expected power-cut:write=N or power-cut:ms=T, optionally :SEED");
        const std::string_view how = p.fields[0];
        if (p.fields.size() == 2) {
            auto s = number(p.fields[1]);
            if (!s) return bad("SEED is a whole number");
            plan.power_cut_seed = *s;
        }
        // substr clamps on short text, and substr(6) runs only after the six-character prefix
        // matched, so it cannot throw.
        if (how.substr(0, 6) == "write=") {
            auto n = number(how.substr(6));
            if (!n || *n < 1 || *n > max_count) return bad("N counts EEPROM write cycles from 1");
            // N starts at 1, which leaves 0 free to mean unset. The write and ms forms have
            // separate slots, so one plan can hold both, sharing one seed.
            if (plan.power_cut_write != 0) return twice();
            plan.power_cut_write = *n;
            return "";
        }
        if (how.substr(0, 3) == "ms=") {
            auto v = number(how.substr(3));
            if (!v || *v > max_ms) return bad("T is a time in milliseconds from reset (0.." + std::to_string(max_ms) + ")");
            if (plan.power_cut_at != FaultPlan::none) return twice();
            plan.power_cut_at = *v * ticks_per_ms;
            return "";
        }
        return bad("expected power-cut:write=N or power-cut:ms=T");
    }
    if (name == "hsi48-dead") {
        if (!fields(0, 0)) return bad("hsi48-dead takes no value");
        plan.hsi48_dead = true;
        return "";
    }
    if (name == "bounce") {
        if (!fields(1, 2)) return bad("expected bounce:MS or bounce:MS:SEED");
        // The lower bound of 1 keeps 0 as the mark of no bounce, which the check for a repeat
        // relies on.
        auto ms = field(0, 1, max_bounce_ms);
        if (!ms) return bad("MS is the chatter after each key edge in milliseconds (1.." +
                            std::to_string(max_bounce_ms) + ")");
        if (p.fields.size() == 2) {
            auto s = number(p.fields[1]);
            if (!s) return bad("SEED is a whole number");
            plan.bounce_seed = *s;
        }
        if (plan.bounce != 0) return twice();
        plan.bounce = *ms * ticks_per_ms;
        return "";
    }
    return bad("unknown fault (faults: " + std::string(fault_syntax) + ")");
}

}  // namespace sim
