// wavegen-robust: seeded random campaigns on both runners. Each case is a
// random EEPROM image and random key activity (overlapping presses, long
// holds, chattering edges, presses too short to count); after the run the
// invariants of the settings, the outputs, the EEPROM and the panel are
// checked. Every case runs in a process of its own and is reproduced from its
// seed alone (--case SEED).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/engine.hpp"
#include "sim/board.hpp"
#include "sim/host/host_engine.hpp"
#include "sim/runner/help.hpp"
#include "sim/runner/input.hpp"
#include "tests/robust/oracle.hpp"

namespace robust {
namespace {

// splitmix64: small, fast and the same on every platform.
struct Rng {
    std::uint64_t s;
    // The state advances by a fixed step and the mixing below works on a copy, so the whole stream
    // follows from the starting value of s. Unsigned wrap-around is part of the method.
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be 0, since it is the divisor.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Both ends are included: range(1, 4) takes below(4), which is 0..3, and adds 1. hi must not
    // be less than lo, and the full 64-bit span would wrap the count to 0.
    std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
    bool chance(unsigned percent) { return below(100) < percent; }
};

// The mixing maps different states to different results, so two indexes of one campaign cannot get
// the same seed. The result is what a report prints and what --case takes.
std::uint64_t case_seed(std::uint64_t campaign, std::uint64_t index) {
    Rng r{campaign * 0x100000001B3ull + index};
    return r.next();
}

// Indexed by the numeric value of sim::Key in presses_text(), so the order here has to match that
// enum.
constexpr const char* key_names[] = {"page", "next", "down", "spare", "up"};

// One contact change in board ticks. Chatter turns a single press into many of these.
struct Edge {
    sim::Ticks t;
    sim::Key key;
    bool pressed;
};

// A press as drawn, in milliseconds and without chatter. The reports show this form, while the
// board is driven by the edges made from it.
struct Press {
    std::uint64_t at_ms, ms;
    sim::Key key;
};

// Everything a run depends on. The parent never gets a Case back from a child: it builds the same
// one again from the seed, so nothing here may come from another source than the seed.
struct Case {
    std::uint64_t seed = 0;
    std::string image_kind;
    bool eeprom_present = true;
    Image eeprom{};
    std::vector<Press> presses;
    unsigned bounce_ms = 0;      // chatter after every edge
    bool board_bounce = false;  // by the board's bounce fault, else by the case's own edges
    std::vector<Edge> edges;
    std::uint64_t end_ms = 0;
};

constexpr std::uint64_t start_ms = 3000;   // start-up is over by then
constexpr std::uint64_t settle_ms = 1500;  // after the last release: passes and redraws end

Image random_image(Rng& r, std::string& kind) {
    Image e;
    // All bytes are random first, so in a marked image the bytes that are not set below stay
    // random instead of zero.
    for (auto& b : e) b = std::uint8_t(r.next());
    // A stored setting near its range: in range mostly, sometimes just past it.
    const auto field = [&](std::uint8_t max) {
        // With a max of 80, 85 percent of the draws give 0..80. The others give 81..82 or 81..255
        // with equal chance, so that the values right behind the limit come up often.
        return std::uint8_t(r.chance(85) ? r.range(0, max) : r.range(max + 1, r.chance(50) ? max + 2 : 255));
    };
    // Values 0, 1, 2 and 7 give one kind each and 3 to 6 fall to the default, so half of the cases
    // get a marked image.
    switch (r.below(8)) {
        case 7:
            e.fill(0xFF);
            // make_case() recognises a missing device by the first word of this text, so that word
            // must stay in step with the test there.
            kind = "absent (no device on the bus)";
            break;
        case 0:
            e.fill(0xFF);
            kind = "blank";
            break;
        case 1:
            e.fill(0x00);
            kind = "all zero (marker 0 counts as blank)";
            break;
        case 2:
            kind = "random bytes";
            // A marker that came up by chance is overwritten, to keep this kind apart from the
            // marked images.
            if (e[0] == marker) e[0] = 0x5A;
            break;
        default: {
            kind = "marked image";
            e[0] = marker;
            e[6] = field(3);
            e[9] = field(4);
            e[10] = field(2);
            e[11] = field(80);
            e[12] = field(80);
            e[18] = field(6);
            e[19] = field(100);
            // Mantissas: small, at the limits, or anything.
            for (unsigned a : {7u, 16u}) {
                // Six in ten mantissas are 0..60, the others any 16-bit value. They are stored
                // high byte first: 300 is 0x012C and becomes 0x01, then 0x2C.
                const std::uint16_t m = std::uint16_t(r.chance(60) ? r.range(0, 60) : r.next());
                e[a] = std::uint8_t(m >> 8);
                e[a + 1] = std::uint8_t(m);
            }
            if (r.chance(20)) std::swap(e[11], e[12]);  // lower level above the upper one
            break;
        }
    }
    return e;
}

// The result depends on the seed and on the order of the draws. Adding, removing or moving a draw
// changes what the seeds after it mean, so a seed noted earlier would then give another case.
Case make_case(std::uint64_t seed) {
    Case c;
    c.seed = seed;
    Rng r{seed};
    c.eeprom = random_image(r, c.image_kind);
    c.eeprom_present = c.image_kind.rfind("absent", 0) != 0;
    c.bounce_ms = r.chance(50) ? unsigned(r.range(1, 4)) : 0;
    // Chatter comes from one source, the board or the edges made below, so that the two do not add
    // up. Without chatter no draw is made here.
    c.board_bounce = c.bounce_ms > 0 && r.chance(50);
    // Keys that edit are pressed most; page changes and the spare key less.
    static constexpr sim::Key weighted[] = {sim::Key::next, sim::Key::next, sim::Key::next, sim::Key::up,
                                            sim::Key::up,   sim::Key::up,   sim::Key::down, sim::Key::down,
                                            sim::Key::down, sim::Key::page, sim::Key::spare};
    // 15 percent of the cases have no press at all. They let check() compare the end state with
    // the loaded settings field by field.
    const unsigned presses = r.chance(15) ? 0 : unsigned(r.range(2, 14));
    // For each key, the first millisecond at which it may be pressed again. Presses of different
    // keys may overlap, but those of one key must not.
    std::array<std::uint64_t, 5> free_at{};
    std::uint64_t t = start_ms;
    for (unsigned i = 0; i < presses; ++i) {
        const sim::Key key = weighted[r.below(std::size(weighted))];
        std::uint64_t ms;
        // One press in ten is very short, two are long holds and seven are ordinary.
        switch (r.below(10)) {
            case 0: ms = r.range(1, 5); break;       // too short to count
            case 1:
            case 2: ms = r.range(600, 2500); break;  // long hold: auto-repeat
            default: ms = r.range(20, 300); break;
        }
        std::uint64_t at = t;
        const unsigned k = unsigned(key);
        if (at < free_at[k]) at = free_at[k];
        c.presses.push_back({at, ms, key});
        // The release may chatter for bounce_ms after the press ends, so the same key waits longer
        // than that. A press at 3000 for 100 ms with 4 ms of bounce frees the key at 3118, while
        // its chatter is over by 3104.
        free_at[k] = at + ms + 2 * c.bounce_ms + 10;
        t = at + r.range(0, 700);  // often before this press ends: overlapping presses
    }
    // Starts at start_ms so that a case without presses still gets an end time, here 4500 ms.
    std::uint64_t last = start_ms;
    for (const Press& p : c.presses) {
        const sim::Ticks down = p.at_ms * sim::ticks_per_ms, up = (p.at_ms + p.ms) * sim::ticks_per_ms;
        const auto edge = [&](sim::Ticks at, bool level, sim::Ticks limit) {
            // Chatter: the contact opens and closes a few times before it settles.
            if (c.bounce_ms > 0 && !c.board_bounce) {
                // The limit keeps the chatter of a press inside the first half of its hold. A 3 ms
                // press with 4 ms of bounce chatters for at most 1.5 ms, so its last flip comes
                // before the release.
                const sim::Ticks window = std::min<sim::Ticks>(c.bounce_ms * sim::ticks_per_ms, limit);
                // An even number, 2 to 8: the flips start with the opposite level, so the last one
                // brings the contact back to the level it should settle at.
                const unsigned flips = unsigned(r.range(1, 4)) * 2;
                std::vector<sim::Ticks> ts;
                // The 1 puts each flip after the first edge. A window of 0 would be a zero divisor
                // in below(), so 1 stands in for it.
                for (unsigned f = 0; f < flips; ++f) ts.push_back(at + 1 + r.below(window ? window : 1));
                std::sort(ts.begin(), ts.end());
                c.edges.push_back({at, p.key, level});
                for (unsigned f = 0; f < flips; ++f) c.edges.push_back({ts[f], p.key, f % 2 == 0 ? !level : level});
            } else {
                c.edges.push_back({at, p.key, level});
            }
        };
        const sim::Ticks hold = up - down;
        edge(down, true, hold / 2);
        edge(up, false, sim::Ticks{c.bounce_ms} * sim::ticks_per_ms);
        // A maximum, because an early long hold can end after presses that began later.
        last = std::max(last, p.at_ms + p.ms + c.bounce_ms);
    }
    // Overlapping presses leave their edges out of time order. The sort must be stable: two flips
    // of one key can fall on the same tick, and swapping them could leave the key at the wrong
    // level.
    std::stable_sort(c.edges.begin(), c.edges.end(), [](const Edge& a, const Edge& b) { return a.t < b.t; });
    c.end_ms = last + settle_ms;
    return c;
}

std::string describe(const Case& c) {
    unsigned overlapping = 0, holds = 0, short_ones = 0;
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
        const Press& p = c.presses[i];
        if (p.ms >= 600) ++holds;
        if (p.ms < 6) ++short_ones;
        // The presses are in order of their start, so looking at earlier ones is enough. The break
        // counts a press once, however many others are still held.
        for (std::size_t j = 0; j < i; ++j)
            if (c.presses[j].at_ms + c.presses[j].ms > p.at_ms) {
                ++overlapping;
                break;
            }
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "EEPROM %s, %zu presses (%u overlapping, %u long holds, %u under 6 ms), bounce %u ms%s, %llu ms",
                  c.image_kind.c_str(), c.presses.size(), overlapping, holds, short_ones, c.bounce_ms,
                  c.bounce_ms == 0 ? "" : c.board_bounce ? " (board fault)" : " (case edges)",
                  static_cast<unsigned long long>(c.end_ms));
    return line;
}

std::string presses_text(const Case& c) {
    std::string s;
    for (const Press& p : c.presses) {
        char one[48];
        std::snprintf(one, sizeof one, " %s@%llu+%llu", key_names[unsigned(p.key)],
                      static_cast<unsigned long long>(p.at_ms), static_cast<unsigned long long>(p.ms));
        s += one;
    }
    return s.empty() ? " none" : s;
}

// The byte at index to is not included, so 0 and 20 give bytes 0..19.
std::string hex(const Image& e, unsigned from, unsigned to) {
    std::string s;
    char b[4];
    for (unsigned i = from; i < to; ++i) {
        std::snprintf(b, sizeof b, "%02x", e[i]);
        s += b;
    }
    return s;
}

// ---- the checks, in the child process

struct Checker {
    std::vector<std::string> faults;
    // Faults are gathered and the checks go on, so one run reports all that is wrong with its end
    // state.
    void expect(bool ok, const std::string& what) {
        if (!ok) faults.push_back(what);
    }
};

std::string settings_text(const runner::FirmwareState& s) {
    char b[200];
    std::snprintf(b, sizeof b,
                  "kind %u wave %u x10^%u prec %u codeNum %u levels %u..%u pwm %u x10^%u duty %u page %u item %u",
                  s.kind, s.wave.freq, s.wave.freqScale, s.wave.precision, s.wave.codeNum, s.wave.minVal,
                  s.wave.maxVal, s.pwm.freq, s.pwm.freqScale, s.pwm.duty, s.page, s.item);
    return b;
}

void check(const Case& c, int status, const runner::FirmwareState& fw, const sim::Board& board, Checker& k) {
    // Without an EEPROM the store turns off and the defaults stand.
    Image blank;
    blank.fill(0xFF);
    // The settings as the loader leaves them before any key. Several rules below allow a value out
    // of the ordinary if it was already so here.
    const runner::FirmwareState s0 = loaded(c.eeprom_present ? c.eeprom : blank);
    k.expect(status == 0, "the run ended with status " + std::to_string(status) + " (a fault of the image)");

    // Every setting in range (an exponent leaves it only through a mantissa of 0).
    const auto& w = fw.wave;
    const auto& p = fw.pwm;
    k.expect(fw.kind <= 3, "waveform kind out of range");
    k.expect(w.precision <= 2, "precision out of range");
    k.expect(w.maxVal <= 80 && w.minVal <= 80, "a level out of range");
    k.expect(p.duty <= 100, "duty out of range");
    k.expect(w.freqScale <= 4 || w.freq <= 1, "waveform exponent out of range with a mantissa above 1");
    k.expect(p.freqScale <= 6 || p.freq <= 1, "PWM exponent out of range with a mantissa above 1");
    // Page 0 has items 0 to 6 and page 1 has items 0 to 3.
    k.expect(fw.page <= 1 && fw.item <= (fw.page == 0 ? 6 : 3), "menu page or item out of range");
    if (c.eeprom_present)
        k.expect(fw.atcworkflag == 0, "the store turned off with an EEPROM that answers");
    else
        k.expect(fw.atcworkflag != 0, "the store stayed on without an EEPROM");

    // codeNum: the menu's rule, or still the loader's if the precision never changed.
    k.expect(w.codeNum == codes_for(w.precision) || (w.precision == s0.wave.precision && w.codeNum == s0.wave.codeNum),
             "codeNum " + std::to_string(w.codeNum) + " does not follow precision " + std::to_string(w.precision));
    // The levels keep their order once they are in order.
    if (s0.wave.minVal <= s0.wave.maxVal) k.expect(w.minVal <= w.maxVal, "the lower level passed the upper one");
    // A frequency raised by the keys passed the limit test on its last step.
    const auto bounded = [](std::uint16_t m, std::uint8_t e, std::uint32_t before, double limit) {
        const std::uint32_t now = requested_hz(m, e);
        return now <= before || m == 0 || double(m - 1) * std::pow(10.0, double(e)) < limit;
    };
    k.expect(bounded(w.freq, w.freqScale, requested_hz(s0.wave.freq, s0.wave.freqScale), wave_limit_hz),
             "the waveform frequency was raised past its limit");
    k.expect(bounded(p.freq, p.freqScale, requested_hz(s0.pwm.freq, s0.pwm.freqScale), pwm_limit_hz),
             "the PWM frequency was raised past its limit");
    if (c.presses.empty()) {
        const runner::FirmwareState& e = s0;
        k.expect(fw.kind == e.kind && w.freq == e.wave.freq && w.freqScale == e.wave.freqScale &&
                     w.precision == e.wave.precision && w.codeNum == e.wave.codeNum && w.maxVal == e.wave.maxVal &&
                     w.minVal == e.wave.minVal && p.freq == e.pwm.freq && p.freqScale == e.pwm.freqScale &&
                     p.duty == e.pwm.duty && fw.page == 0 && fw.item == 0,
                 "without a key the settings are not what the EEPROM holds: expected " + settings_text(e));
    }

    // The DAC stream and both timers match the settings.
    const auto dac = board.dac_out();
    k.expect(dac.streaming, "the DAC stream is not running");
    k.expect(dac.samples == w.codeNum, "the DMA replays " + std::to_string(dac.samples) + " samples");
    // The expected table and the TIM3 period are worked out for these three sample counts. With
    // another count, which the loader may have left, the checks of codeNum and of the number of
    // samples above still apply.
    if (w.codeNum == 256 || w.codeNum == 128 || w.codeNum == 60) {
        const auto table = dac_table(w.maxVal, w.minVal, w.codeNum, fw.kind);
        // The table size stands for no difference found. A sample missing from a short DAC table
        // counts as a difference, and the first one alone is reported, to keep the report short.
        std::size_t first_bad = table.size();
        for (std::size_t i = 0; i < table.size(); ++i)
            if (i >= dac.table.size() || dac.table[i] != table[i]) {
                first_bad = i;
                break;
            }
        if (first_bad < table.size())
            k.expect(false, "DAC table differs at sample " + std::to_string(first_bad) + ": " +
                                (first_bad < dac.table.size() ? std::to_string(dac.table[first_bad]) : "missing") +
                                " instead of " + std::to_string(table[first_bad]));
        const std::uint32_t arr = tim3_period(w.codeNum, requested_hz(w.freq, w.freqScale));
        k.expect(dac.tim3_arr == arr,
                 "TIM3 period " + std::to_string(dac.tim3_arr) + " instead of " + std::to_string(arr));
    }
    const auto pwm = board.pwm_out();
    const std::uint32_t psc = tim2_prescaler(requested_hz(p.freq, p.freqScale));
    k.expect(pwm.running, "the PWM is not running");
    // A reload value of 99 makes 100 counts a period, so the compare value is the duty in percent:
    // 25 is high for 25 of 100 counts.
    k.expect(pwm.psc == psc && pwm.arr == 99 && pwm.ccr == p.duty,
             "TIM2 psc/arr/ccr " + std::to_string(pwm.psc) + "/" + std::to_string(pwm.arr) + "/" +
                 std::to_string(pwm.ccr) + " instead of " + std::to_string(psc) + "/99/" + std::to_string(p.duty));

    // The EEPROM: written only by a first-use set-up.
    if (c.eeprom_present)
        k.expect(board.eeprom_contents() == after_start(c.eeprom),
             "EEPROM bytes 0..19 are " + hex(board.eeprom_contents(), 0, 20) + ", expected " +
                 hex(after_start(c.eeprom), 0, 20));

    // The panel: no broken rule, and showing the picture.
    const auto panel = board.panel();
    // Every broken rule becomes a fault of its own, with its text.
    for (const auto& b : panel.rule_breaks) k.expect(false, "panel rule break: " + b);
    k.expect(panel.showing && panel.inverted, "the panel does not show the picture");
}

// Runs one case from reset and checks it; prints what failed to out.
int run_case(const Case& c, bool emulated, FILE* out) {
    sim::BoardOptions bo;
    bo.eeprom = c.eeprom;
    bo.eeprom_present = c.eeprom_present;
    if (c.board_bounce) {
        // The board makes the chatter itself here, and the edges of the case are clean. Seeding it
        // from the case keeps the run reproducible by --case.
        bo.faults.bounce = sim::Ticks{c.bounce_ms} * sim::ticks_per_ms;
        bo.faults.bounce_seed = c.seed;
    }
    if (emulated) bo.access_cycles = 0, bo.relax_cycles = 0;  // as wavegen-emu runs
    std::string error;
    runner::Options o;
    std::unique_ptr<runner::Engine> engine(emulated ? make_emu_engine(o, error) : host::make_engine(o, error));
    if (!engine) {
        std::fprintf(out, "cannot start the %s run: %s\n", emulated ? "emulated" : "host", error.c_str());
        return 1;
    }
    sim::Board board(bo);
    // All key changes are queued before the run starts. The edge is captured by value because the
    // loop variable is gone by the time the action runs, while the board outlives the run and may
    // be captured by reference.
    for (const Edge& e : c.edges) board.schedule_at(e.t, [&board, e] { board.set_key(e.key, e.pressed); });
    const int status = engine->run(board, c.end_ms * sim::ticks_per_ms);
    // The state has to be read after the run, since it is the end state that is checked.
    const runner::FirmwareState fw = engine->firmware_state();
    Checker k;
    check(c, status, fw, board, k);
    if (k.faults.empty()) return 0;
    for (const auto& f : k.faults) std::fprintf(out, "  %s\n", f.c_str());
    std::fprintf(out, "  end state: %s\n", settings_text(fw).c_str());
    return 1;
}

// ---- the campaign, in the parent

struct Args {
    bool sim = true, emu = true;
    std::uint64_t seed = 1;
    unsigned cases = 10;
    unsigned jobs = 2;
    // Applies to each run on its own, in real seconds, not to the campaign as a whole.
    unsigned timeout_s = 300;
    // When set, it takes the place of seed and cases.
    std::optional<std::uint64_t> one_case;
    bool verbose = false;
};

struct Child {
    pid_t pid;
    FILE* out;
    std::size_t index;  // into the job list
};

// One case on one runner. With both runners a case makes two jobs that share number and seed.
struct Job {
    std::uint64_t number, seed;
    bool emulated;
    bool failed = false;
    std::string report;
};

// Status 2 marks a wrong command line, as against 1 for a failed run.
int usage(const std::string& error) {
    std::fprintf(stderr, "wavegen-robust: %s (see --help)\n", runner::printable(error).c_str());
    return 2;
}

// Returns false with what is wrong, or with "help" or "version".
bool parse(int argc, char** argv, Args& a, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--help" || s == "-h" || s == "--version") {
            error = s == "--version" ? "version" : "help";
            return false;
        }
        if (!runner::has_option(runner::Program::robust, s)) {
            error = "unknown option " + runner::in_quotes(s);
            return false;
        }
        // Set ahead of time, so the plain returns of false below already carry the right message.
        // The caller looks at it only when parse() fails.
        error = "bad value for " + s;
        // Takes the next argument and moves i past it. Base 0 accepts decimal and 0x forms, so a
        // seed can be copied from a report as printed.
        const auto value = [&]() -> std::optional<std::uint64_t> {
            if (i + 1 >= argc) return std::nullopt;
            char* end = nullptr;
            const char* v = argv[++i];
            // strtoull() sets errno on overflow but does not clear it on success, so an old value
            // would look like an error. The test of end refuses empty text and trailing characters
            // such as in 10s.
            errno = 0;
            const unsigned long long n = std::strtoull(v, &end, 0);
            if (errno != 0 || end == v || *end != '\0') return std::nullopt;
            return n;
        };
        if (s == "--runner") {
            if (i + 1 >= argc) return false;
            const std::string r = argv[++i];
            if (r != "sim" && r != "emu" && r != "both") return false;
            a.sim = r != "emu";
            a.emu = r != "sim";
        } else if (s == "--verbose") {
            a.verbose = true;
        } else {
            const auto v = value();
            if (!v) return false;
            if (s == "--seed")
                a.seed = *v;
            else if (s == "--cases" && *v >= 1 && *v <= 1'000'000)
                a.cases = unsigned(*v);
            else if (s == "--jobs" && *v >= 1 && *v <= 64)
                a.jobs = unsigned(*v);
            else if (s == "--timeout" && *v >= 1 && *v <= 3600)
                a.timeout_s = unsigned(*v);
            else if (s == "--case")
                a.one_case = *v;
            else
                return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace robust

int main(int argc, char** argv) {
    using namespace robust;
    Args a;
    if (std::string error; !parse(argc, argv, a, error)) {
        if (error != "help" && error != "version") return usage(error);
        const auto text = error == "help" ? runner::help_text(runner::Program::robust)
                                          : runner::version_text(runner::Program::robust);
        std::fputs(text.c_str(), stdout);
        return 0;
    }

    if (a.one_case) a.verbose = true;  // the one case's outcome is what was asked for
    std::vector<Job> jobs;
    const unsigned cases = a.one_case ? 1 : a.cases;
    for (unsigned i = 0; i < cases; ++i) {
        // A seed given with --case is used as it is. Passing it through case_seed() would give a
        // different case from the one reported.
        const std::uint64_t seed = a.one_case ? *a.one_case : case_seed(a.seed, i);
        if (a.sim) jobs.push_back({i, seed, false});
        if (a.emu) jobs.push_back({i, seed, true});
    }
    const char* on = a.sim && a.emu ? "both runners" : a.sim ? "wavegen-sim" : "wavegen-emu";
    if (a.one_case)
        std::printf("robust: case 0x%016llx on %s\n", static_cast<unsigned long long>(*a.one_case), on);
    else
        std::printf("robust: seed %llu, %u cases on %s, %u at a time\n", static_cast<unsigned long long>(a.seed), cases,
                    on, a.jobs);
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    std::vector<Child> running;
    std::size_t next = 0, failed = 0;
    const auto finish = [&](const Child& ch, int wstatus) {
        Job& j = jobs[ch.index];
        // Parent and child share one file position after the fork, so it stands at the end of what
        // the child wrote. Without the rewind the report would read as empty.
        std::rewind(ch.out);
        char buf[512];
        while (std::fgets(buf, sizeof buf, ch.out) != nullptr) j.report += buf;
        std::fclose(ch.out);
        if (WIFSIGNALED(wstatus))
            j.report += std::string("  ended by signal ") + strsignal(WTERMSIG(wstatus)) +
                        (WTERMSIG(wstatus) == SIGALRM ? " (time-out)" : "") + "\n";
        // A run counts as passed only if it ended by itself with status 0. A crash, a time-out and
        // a failed check all end up here as failures.
        j.failed = !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
        // Built anew from the seed, which gives the same case as the child ran.
        const Case c = make_case(j.seed);
        const char* runner = j.emulated ? "wavegen-emu" : "wavegen-sim";
        if (j.failed) {
            ++failed;
            std::printf("FAILED case %llu (--case 0x%016llx) on %s: %s\n  presses (key@ms+ms):%s\n  EEPROM 0..19: %s\n%s",
                        static_cast<unsigned long long>(j.number), static_cast<unsigned long long>(j.seed), runner,
                        describe(c).c_str(), presses_text(c).c_str(), hex(c.eeprom, 0, 20).c_str(),
                        j.report.c_str());
        } else if (a.verbose) {
            std::printf("ok     case %llu (0x%016llx) on %s: %s\n", static_cast<unsigned long long>(j.number),
                        static_cast<unsigned long long>(j.seed), runner, describe(c).c_str());
        }
        std::fflush(stdout);
    };
    // Starts children until the limit is reached or no job is left, then waits for one to end and
    // fills its place. The wait below therefore has at least one child to wait for.
    while (next < jobs.size() || !running.empty()) {
        while (next < jobs.size() && running.size() < a.jobs) {
            FILE* out = std::tmpfile();
            if (out == nullptr) {
                std::perror("wavegen-robust: tmpfile");
                return 1;
            }
            // Text still in a stdio buffer would be copied into the child and come out twice.
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0) {
                std::perror("wavegen-robust: fork");
                return 1;
            }
            if (pid == 0) {
                // The default action of SIGALRM ends the child, so a hung run cannot hold up the
                // campaign. finish() then reports it as a time-out.
                alarm(a.timeout_s);
                // The child has its own copy of next, which still names this job, as the parent
                // moves on only after the fork.
                const int rc = run_case(make_case(jobs[next].seed), jobs[next].emulated, out);
                // _exit() does not flush stdio, so without this the report would be lost.
                std::fflush(out);
                std::fflush(nullptr);
                // Leaves without the exit handlers and static destructors that the child took over
                // from the parent.
                _exit(rc);
            }
            running.push_back({pid, out, next});
            ++next;
        }
        int wstatus = 0;
        const pid_t done = wait(&wstatus);
        if (done < 0) {
            std::perror("wavegen-robust: wait");
            return 1;
        }
        for (std::size_t i = 0; i < running.size(); ++i)
            if (running[i].pid == done) {
                finish(running[i], wstatus);
                // Erasing shifts the later entries and ends the validity of the index, so the loop
                // must stop here. The entry is erased after finish() has used and closed its file.
                running.erase(running.begin() + std::ptrdiff_t(i));
                break;
            }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (a.verbose) {
        // What the campaign tried, in sum.
        std::map<std::string, unsigned> images;
        std::size_t presses = 0, holds = 0, short_ones = 0, bouncing = 0;
        std::uint64_t virtual_ms = 0;
        // Goes over the cases, not the jobs, so a case that ran on both runners is counted once.
        for (unsigned i = 0; i < cases; ++i) {
            const Case c = make_case(a.one_case ? *a.one_case : case_seed(a.seed, i));
            ++images[c.image_kind];
            presses += c.presses.size();
            // The limits are those of describe(), so the sums here agree with the lines of the
            // single cases.
            for (const Press& p : c.presses) holds += p.ms >= 600, short_ones += p.ms < 6;
            bouncing += c.bounce_ms > 0;
            virtual_ms += c.end_ms;
        }
        std::printf("tried:");
        for (const auto& [kind, n] : images) std::printf(" %u x EEPROM %s;", n, kind.c_str());
        std::printf(" %zu presses (%zu long holds, %zu under 6 ms); %zu cases with chattering keys; %.1f virtual s\n",
                    presses, holds, short_ones, bouncing, double(virtual_ms) / 1000.0);
    }
    std::printf("robust: %zu runs of %u cases in %.1f s; %zu failed%s\n", jobs.size(), cases, wall, failed,
                failed ? " (rerun one with --case SEED)" : "");
    std::printf("%zu passed, %zu failed\n", jobs.size() - failed, failed);
    // 0 when no run failed, else 1, so a calling script can tell the outcome without reading the
    // text.
    return failed == 0 ? 0 : 1;
}
