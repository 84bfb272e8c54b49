// A timeline of an emulated run in the Chrome trace-event format (Perfetto,
// chrome://tracing): interrupt handlers, the main loop's passes, the drawing
// and synthesis functions as spans on the emulated clock, and the DAC
// stream's restarts. Bounded: only what starts after `from`, at most `cap` spans.
#pragma once
#include <cstdint>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "emu/cpu.hpp"

namespace emu {

class Timeline final : public CpuListener {
public:
    static constexpr std::size_t default_cap = 200'000;
    explicit Timeline(sim::Ticks from = 0, std::size_t cap = default_cap) : from_(from), cap_(cap) {}

    // What a followed call is: plain (a span of its own), the main loop's
    // pass (passes that call no plain function merge into one "idle passes"
    // span), a call from an interrupt (Key_Scan), or one that (re)starts the
    // DAC stream (also an instant on the DAC track).
    enum class Role { plain, pass, background, dac_restart };
    // The functions it follows, as the core's watch_function numbers them.
    void name_call(std::size_t watched, std::string name, Role role = Role::plain);
    // Exception n's handler, for its spans.
    void name_exception(int n, std::string name);
    void attach(Cpu& cpu) {
        cpu_ = &cpu;
        cpu.set_listener(this);
    }
    void detach() {
        if (cpu_) cpu_->set_listener(nullptr);
        cpu_ = nullptr;
    }

    void exception_entered(int n) override;
    void exception_returned(int n) override;
    void call_entered(std::size_t watched, std::uint64_t start) override;
    void call_returned(std::size_t watched, std::uint64_t start) override;

    // The trace as JSON text; spans sorted by start, the outer first.
    std::string json() const;
    std::string write(const std::string& path) const;
    std::size_t spans() const { return spans_.size(); }
    bool capped() const { return capped_; }

private:
    struct Span {
        std::uint32_t name;  // index into names_
        std::uint8_t kind;   // 0 function, 1 interrupt, 2 DAC restart (an instant)
        sim::Ticks start, end;
        std::uint32_t passes = 0;  // idle passes merged into it
    };
    struct Open {
        sim::Ticks start;
        std::uint64_t work;  // plain calls completed before it
    };
    std::uint32_t name_id(const std::string& name);
    bool add(std::uint32_t name, std::uint8_t kind, sim::Ticks start, sim::Ticks end);
    void pass_done(const Open& o, sim::Ticks end);

    Cpu* cpu_ = nullptr;
    sim::Ticks from_;
    std::size_t cap_;
    bool capped_ = false;
    std::vector<std::string> names_;
    std::map<std::string, std::uint32_t> ids_;
    std::vector<std::uint32_t> call_names_;   // by watched index (~0: not followed)
    std::vector<Role> roles_;
    std::uint64_t work_ = 0;
    std::size_t idle_span_ = SIZE_MAX;  // the idle-passes span the next idle pass may extend
    std::map<int, std::uint32_t> exception_names_;
    std::vector<std::pair<int, sim::Ticks>> exceptions_open_;
    std::map<std::pair<std::size_t, std::uint64_t>, Open> calls_open_;
    std::vector<Span> spans_;
};

}  // namespace emu
