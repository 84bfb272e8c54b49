/*
 * Records spans from the core's callbacks and turns them into trace JSON. An entry callback stores
 * the current tick, and the matching return closes it and passes it to add(), which applies the
 * start time and the cap. Names are interned to indices, so a span stays small. The counter work_
 * ties calls to passes: a pass compares it with the value at its entry to learn whether it did
 * anything. attach() must come before the callbacks, which read the clock through cpu_, and
 * functions must be named before their calls are followed.
 */
#include "emu/timeline.hpp"

#include <algorithm>
#include <cstdio>

#include "sim/runner/outputs.hpp"

namespace emu {
namespace {

constexpr double ticks_per_us = static_cast<double>(sim::ticks_per_second) / 1e6;

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Without the cast, bytes of 0x80 and up could be negative where char is signed, and would
        // be taken for control characters. They pass through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace

std::uint32_t Timeline::name_id(const std::string& name) {
    // The candidate id is the next free index of names_, and emplace ignores it if the name
    // exists. Pushing only when fresh keeps ids_ and names_ in step.
    auto [it, fresh] = ids_.emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (fresh) names_.push_back(name);
    return it->second;
}

void Timeline::name_call(std::size_t watched, std::string name, Role role) {
    // Both vectors grow together, so one bounds check covers both. Naming index 3 first leaves 0
    // to 2 at ~0u, not followed.
    if (call_names_.size() <= watched) {
        call_names_.resize(watched + 1, ~0u);
        roles_.resize(watched + 1, Role::plain);
    }
    call_names_[watched] = name_id(name);
    roles_[watched] = role;
}

void Timeline::name_exception(int n, std::string name) { exception_names_[n] = name_id(name); }

// Returns whether the span was stored. capped_ is set by the first span refused for space, not by
// the one that fills the last place.
bool Timeline::add(std::uint32_t name, std::uint8_t kind, sim::Ticks start, sim::Ticks end) {
    if (start < from_ || capped_) return false;
    if (spans_.size() >= cap_) {
        capped_ = true;
        return false;
    }
    spans_.push_back({name, kind, start, end});
    return true;
}

void Timeline::pass_done(const Open& o, sim::Ticks end) {
    // A plain or dac_restart call finished during the pass. Forgetting idle_span_ makes the next
    // idle pass start a new span instead of stretching over this one.
    if (work_ != o.work) {
        idle_span_ = SIZE_MAX;
        add(name_id("main loop pass (menu)"), 0, o.start, end);
        return;
    }
    // Passes that drew and set nothing: one span for a run of them.
    constexpr sim::Ticks gap = sim::ticks_per_ms / 10;
    // SIZE_MAX fails the size check, so no separate flag is needed. An index is kept because
    // spans_ may reallocate, and because other spans may follow the idle one. Passes up to 0.1 ms
    // apart merge, even once the cap is reached.
    if (idle_span_ < spans_.size() && spans_[idle_span_].end + gap >= o.start) {
        spans_[idle_span_].end = end;
        ++spans_[idle_span_].passes;
        return;
    }
    if (add(name_id("idle passes"), 0, o.start, end)) {
        idle_span_ = spans_.size() - 1;
        spans_.back().passes = 1;
    }
}

void Timeline::exception_entered(int n) { exceptions_open_.emplace_back(n, cpu_->now_ticks()); }

void Timeline::exception_returned(int n) {
    // Innermost first; one that never returned (a fault) is dropped with it.
    while (!exceptions_open_.empty()) {
        // With 15 and then 3 open, a return from 15 discards 3 without a span and closes 15.
        const auto [m, start] = exceptions_open_.back();
        exceptions_open_.pop_back();
        if (m != n) continue;
        auto it = exception_names_.find(n);
        const std::uint32_t name =
            it != exception_names_.end() ? it->second : name_id("exception " + std::to_string(n));
        add(name, 1, start, cpu_->now_ticks());
        return;
    }
}

void Timeline::call_entered(std::size_t watched, std::uint64_t start) {
    if (watched >= call_names_.size() || call_names_[watched] == ~0u) return;
    const sim::Ticks now = cpu_->now_ticks();
    // The key pairs a return with its own entry, so calls of one function with different start
    // values can be open together.
    calls_open_[{watched, start}] = {now, work_};
    // The instant marks the entry; the same call also gets an ordinary span when it returns.
    if (roles_[watched] == Role::dac_restart) add(name_id("DAC stream restart"), 2, now, now);
}

void Timeline::call_returned(std::size_t watched, std::uint64_t start) {
    auto it = calls_open_.find({watched, start});
    if (it == calls_open_.end()) return;
    const Role role = roles_[watched];
    const sim::Ticks now = cpu_->now_ticks();
    if (role == Role::pass) {
        pass_done(it->second, now);
    } else {
        // Counted even if add() refuses the span, so whether a pass is idle doesn't depend on
        // from_ or the cap. Background calls don't count, as they interrupt a pass rather than
        // belong to it.
        if (role != Role::background) ++work_;
        add(call_names_[watched], 0, it->second.start, now);
    }
    calls_open_.erase(it);
}

std::string Timeline::json() const {
    // Spans are stored as they finish, inner before outer, so they need sorting. Sorting pointers
    // leaves spans_, and the index in idle_span_, untouched.
    std::vector<const Span*> order;
    order.reserve(spans_.size());
    for (const Span& s : spans_) order.push_back(&s);
    std::stable_sort(order.begin(), order.end(), [](const Span* a, const Span* b) {
        if (a->start != b->start) return a->start < b->start;
        return a->end > b->end;  // the outer span first
    });
    std::string out = "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"clock\":\"emulated, from reset\"";
    if (capped_) out += ",\"capped\":\"the first " + std::to_string(cap_) + " spans only\"";
    out += "},\"traceEvents\":[\n";
    out += "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":\"wavegen-emu\"}},\n";
    out += "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":\"core\"}},\n";
    // No trailing comma: each event below brings its own in front, so the array is valid even with
    // no spans.
    out += "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":2,\"args\":{\"name\":\"DAC stream\"}}";
    static const char* const cats[] = {"function", "interrupt", "dac"};
    char b[160];
    for (const Span* s : order) {
        const double ts = static_cast<double>(s->start) / ticks_per_us;
        // The name is appended directly as its length is unbounded; only the numeric part goes
        // through the fixed buffer.
        out += ",\n{\"name\":" + json_string(names_[s->name]) + ",\"cat\":\"" + cats[s->kind] + "\"";
        if (s->kind == 2) {
            std::snprintf(b, sizeof b, ",\"ph\":\"i\",\"s\":\"t\",\"ts\":%.3f,\"pid\":1,\"tid\":2}", ts);
        } else {
            const double dur = static_cast<double>(s->end - s->start) / ticks_per_us;
            // Only idle spans have a non-zero count, so the others carry no args.
            if (s->passes)
                std::snprintf(b, sizeof b, ",\"ph\":\"X\",\"ts\":%.3f,\"dur\":%.3f,\"pid\":1,\"tid\":1,\"args\":{\"passes\":%u}}",
                              ts, dur, s->passes);
            else
                std::snprintf(b, sizeof b, ",\"ph\":\"X\",\"ts\":%.3f,\"dur\":%.3f,\"pid\":1,\"tid\":1}", ts, dur);
        }
        out += b;
    }
    return out + "\n]}\n";
}

std::string Timeline::write(const std::string& path) const {
    const std::string text = json();
    return runner::write_file_atomically(path, text.data(), text.size());
}

}  // namespace emu
