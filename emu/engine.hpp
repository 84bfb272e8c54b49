// The emulated run's engine: the ARM image on the emulated Cortex-M0 (our own
// interpreter, or Unicorn with --engine unicorn), its register accesses on the
// board model.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/coverage.hpp"
#include "emu/cpu.hpp"
#include "emu/elf_image.hpp"
#include "emu/timeline.hpp"
#include "sim/runner/runner.hpp"

namespace emu {

class GdbServer;

// What --profile prints, kept after the run.
struct Profile {
    std::vector<CallRecord> calls;
    std::uint64_t cycles = 0, idle_cycles = 0, exceptions = 0;
    std::uint32_t initial_sp = 0, lowest_sp = 0;
    std::optional<std::uint32_t> stack_reserved;  // bytes, from the linker's symbols
    std::optional<std::uint32_t> stack_floor;     // the lowest address the stack may use
    double wall_seconds = 0;
    double virtual_seconds = 0;
    std::uint32_t core_hz = 48'000'000;  // the core's clock at the end (8 MHz when HSI48 never starts)
    std::uint64_t skipped_cycles = 0, skipped_passes = 0;  // by the loop fast-forward
    std::uint64_t poll_cycles = 0, poll_turns = 0;         // counted by the engine
};

// Memory as it was at the end of the run, for what the board reads after it
// (the DMA's table in --state).
class SnapshotPort final : public sim::MemoryPort {
public:
    bool read(std::uint32_t addr, unsigned bytes, std::uint32_t& value) override { return get(addr, bytes, value); }
    bool get(std::uint32_t addr, unsigned bytes, std::uint32_t& value) const;
    std::vector<std::uint8_t> flash, sram;
};

class EmuEngine final : public runner::Engine {
public:
    explicit EmuEngine(ElfImage image);
    ~EmuEngine() override;
    int run(sim::Board& board, sim::Ticks end) override;
    runner::FirmwareState firmware_state() override;
    void end_now() override;
    void report(const runner::Options&) override;
    bool open_ports(const runner::Options& o, std::string& error) override {
        return !o.gdb_port || listen_gdb(*o.gdb_port, error);
    }
    std::string write_outputs(const runner::Options&) override;

    // --coverage: the code that ran, for the image's file at elf_path.
    void record_coverage(std::string elf_path) {
        coverage_ = std::make_unique<Coverage>();
        elf_path_ = std::move(elf_path);
    }
    // --timeline: spans from virtual time `from` on.
    void record_timeline(sim::Ticks from) { timeline_ = std::make_unique<Timeline>(from); }
    const Coverage* coverage() const { return coverage_.get(); }
    const Timeline* timeline() const { return timeline_.get(); }

    // More functions to measure beyond the standard --profile set.
    void watch_also(std::vector<std::string> names) { extra_ = std::move(names); }
    // Polling loops skipped up to the next event (default on; --no-fast-forward).
    void set_fast_forward(bool on) { fast_forward_ = on; }
    // The instruction engine (default our own interpreter; --engine unicorn).
    void set_core(CoreKind kind) { core_ = kind; }
    // Whether calls of the profiled functions are measured at all (default yes).
    void measure_calls(bool on) { measure_calls_ = on; }
    // Runs on a board of the caller's.
    int run_on(BoardMachine& machine, sim::Ticks end);
    const Profile& profile() const { return profile_; }
    const std::string& fault_report() const { return fault_; }
    const ElfImage& image() const { return image_; }
    // Firmware memory after the run, by symbol.
    bool read_symbol(const std::string& name, std::uint32_t offset, void* out, std::uint32_t bytes) const;
    std::string profile_table() const;

    // --gdb: listen now (a one-line error when the port cannot be had); the
    // run then waits for the debugger at the reset vector.
    bool listen_gdb(std::uint16_t port, std::string& error);
    // The firmware's memory as it is now, for firmware_state() during a run.
    void snapshot(const Cpu& cpu);

private:
    int run_cpu(BoardMachine& machine, sim::Ticks end);
    int run_debugger(Cpu& cpu, sim::Ticks end);
    ElfImage image_;
    SnapshotPort memory_;  // flash and SRAM at the end of the run
    Cpu* live_ = nullptr;  // the core while run() runs
    Profile profile_;
    std::string fault_;
    std::vector<std::string> extra_;
    bool fast_forward_ = true;
    CoreKind core_ = CoreKind::thumb;
    bool measure_calls_ = true;
    std::unique_ptr<GdbServer> gdb_;
    sim::Board* board_ = nullptr;  // during run()
    std::unique_ptr<Coverage> coverage_;
    std::string elf_path_;
    std::unique_ptr<Timeline> timeline_;
};

}  // namespace emu

// The factory run_main uses: the image from --image or the project's build.
runner::Engine* make_emu_engine(const runner::Options& options, std::string& error);
