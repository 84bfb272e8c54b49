/*
 * Runs a firmware image on an emulated core against the board model and keeps what is wanted
 * afterwards: profile, fault text, and a copy of flash and SRAM. run() calls run_on(), which calls
 * run_cpu(), where the Cpu lives as a local; watches, stops and observers are all set up on it
 * before it starts. While it runs, live_ points at it and symbol reads go to the core; later they
 * go to the copy. The factory at the end picks the image and turns the options into engine
 * settings, which have to be made before the run.
 */
#include "emu/engine.hpp"

#include "emu/gdb_server.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace emu {

namespace {

// Functions whose calls --profile measures; "menu" is also split into the
// passes that refreshed the outputs (Wave_Updata or pwm_Updata ran).
const char* const profiled[] = {"Key_Scan", "menu", "Wave_Updata", "pwm_Updata",
                                "Set_Waveform12bit", "LCD_Fill", "LCD_ShowChar", "LCD_ShowChinese32x32",
                                "HAL_SPI_Transmit"};
// What --timeline follows besides: the main loop's pass, the drawing and
// synthesis functions, and the calls that (re)start the DAC stream.
const char* const timeline_calls[] = {"Key_Scan", "menu", "Wave_Updata", "pwm_Updata", "Set_Waveform12bit",
                                      "Wave_codeNum_Updata", "mainmenu", "mainmenu2", "LCD_Fill", "LCD_ShowString",
                                      "LCD_ShowIntNum", "LCD_ShowChinese", "LCD_ShowChar", "HAL_DAC_Start_DMA",
                                      "HAL_DAC_Stop_DMA"};

// Field offsets of WaveParam and PwmParam in the arm-none-eabi layout.
constexpr std::uint32_t wave_codeNum = 0, wave_precision = 2, wave_freq = 516, wave_freqScale = 518,
                        wave_maxVal = 519, wave_minVal = 520;
// freq takes bytes 0 and 1, so the one-byte freqScale and duty follow at 2 and 3.
constexpr std::uint32_t pwm_freq = 0, pwm_freqScale = 2, pwm_duty = 3;

using runner::grouped;

}  // namespace

EmuEngine::EmuEngine(ElfImage image) : image_(std::move(image)) {}
// Defined here because the header only declares GdbServer, and destroying gdb_ needs the complete
// type.
EmuEngine::~EmuEngine() = default;

// The time and clock are filled in after run_on(), because run_cpu() starts a new Profile and
// would wipe them. A nonzero status also prints the fault text.
int EmuEngine::run(sim::Board& board, sim::Ticks end) {
    BoardMachine machine(board);
    board_ = &board;
    const int status = run_on(machine, end);
    board_ = nullptr;
    profile_.virtual_seconds = static_cast<double>(board.now()) / sim::ticks_per_second;
    profile_.core_hz = board.core_hz();
    if (status != 0) std::fprintf(stderr, "wavegen-emu: %s\n", fault_.c_str());
    return status;
}

// The Cpu is gone once run_cpu() returns, so the board's later memory reads are pointed at the
// snapshot. That is a member of the engine, so the engine must outlive those reads.
int EmuEngine::run_on(BoardMachine& machine, sim::Ticks end) {
    const int status = run_cpu(machine, end);
    machine.set_memory_port(&memory_);
    return status;
}

int EmuEngine::run_cpu(BoardMachine& machine, sim::Ticks end) {
    Cpu cpu(image_, machine, core_);
    // Nothing has run at this point: profile_ and memory_ stay as they were, and only fault_
    // changes.
    if (!cpu.error().empty()) {
        fault_ = cpu.error();
        return 3;
    }
    bool have_fault_handler = false;
    for (const char* name : {"HardFault_Handler", "Default_Handler"}) {
        if (const Symbol* s = image_.find(name)) {
            cpu.add_stop_address(s->address, name);
            have_fault_handler = true;
        }
    }
    // An image without these symbols still ends the run at its hard-fault vector.
    std::uint32_t hard_fault_vector = 0;
    // Each vector is 4 bytes and the hard fault is exception 3, so its vector is at address 12.
    if (!have_fault_handler && cpu.read_memory(4 * 3, &hard_fault_vector, 4))
        cpu.add_stop_address(hard_fault_vector, "the hard fault vector");
    std::vector<std::size_t> idx;
    // SIZE_MAX stands for a function that is not being watched.
    std::size_t menu = SIZE_MAX, wave = SIZE_MAX, pwm = SIZE_MAX;
    std::vector<std::string> names(std::begin(profiled), std::end(profiled));
    names.insert(names.end(), extra_.begin(), extra_.end());
    // Clears the extra names too, which makes for_profile 0, so the profile ends up without calls.
    if (!measure_calls_) names.clear();
    // The profile's calls come first; what only the timeline follows after them.
    const std::size_t for_profile = names.size();
    std::size_t profiled_calls = 0;
    if (timeline_) names.insert(names.end(), std::begin(timeline_calls), std::end(timeline_calls));
    std::vector<std::string> watched;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k];
        const Symbol* s = image_.find(name);
        // A function the image does not have is passed over; its row is then missing from the
        // table, and the run goes on.
        if (!s || !s->function) continue;
        // Key_Scan, for one, is in both lists. It is watched once, at its first place, so with
        // measuring on it counts as a profile call.
        if (std::find(watched.begin(), watched.end(), name) != watched.end()) continue;
        watched.push_back(name);
        if (k < for_profile) ++profiled_calls;
        const std::size_t i = cpu.watch_function(name, s->address);
        if (timeline_) {
            using Role = Timeline::Role;
            timeline_->name_call(i, name, name == "menu"                ? Role::pass
                                          : name == "Key_Scan"          ? Role::background
                                          : name == "HAL_DAC_Start_DMA" ? Role::dac_restart
                                                                        : Role::plain);
        }
        if (name == "menu") menu = i;
        if (name == "Wave_Updata") wave = i;
        if (name == "pwm_Updata") pwm = i;
    }
    // Each marker ties a refresh function to menu, for the separate row of refreshing passes in
    // profile_table().
    if (menu != SIZE_MAX) {
        if (wave != SIZE_MAX) cpu.add_marker(menu, wave);
        if (pwm != SIZE_MAX) cpu.add_marker(menu, pwm);
    }
    cpu.set_fast_forward(fast_forward_);
    // For these linker symbols the address field is simply the value: _Min_Stack_Size holds a byte
    // count, not a location.
    const Symbol* estack = image_.find("_estack");
    const Symbol* min_stack = image_.find("_Min_Stack_Size");
    profile_ = Profile{};
    if (min_stack) profile_.stack_reserved = min_stack->address;
    // _sstack gives the floor directly. Otherwise it is worked out: with _estack at 0x20004000 and
    // 0x400 bytes reserved it is 0x20003c00. With neither, stack_floor stays empty and no floor is
    // set.
    if (const Symbol* floor = image_.find("_sstack")) {
        profile_.stack_floor = floor->address;
    } else if (estack && min_stack) {
        profile_.stack_floor = estack->address - min_stack->address;
    }
    if (profile_.stack_floor) cpu.set_stack_floor(*profile_.stack_floor);
    if (coverage_) cpu.on_first_run([c = coverage_.get()](std::uint32_t a, std::uint32_t n) { c->executed(a, n); });
    if (timeline_) {
        // Each exception's span is named after the handler its vector points at.
        for (int n = 2; n < 48; ++n) {
            // Entry n is at address 4 * n, 60 for SysTick (15). Entries 0 and 1, the initial stack
            // pointer and reset, are left out; 2 to 47 take in the remaining system exceptions and
            // 32 interrupts. Bit 0 of a vector is the Thumb bit and is cleared for the lookup.
            std::uint32_t v = 0;
            const Symbol* h = cpu.read_memory(static_cast<std::uint32_t>(4 * n), &v, 4) ? image_.containing(v & ~1u) : nullptr;
            if (h) timeline_->name_exception(n, h->display.empty() ? h->name : h->display);
        }
        timeline_->attach(cpu);
    }
    // Set just for the run, so that read_symbol() and end_now() reach the core. It must be cleared
    // before this function returns, as cpu is a local.
    live_ = &cpu;
    const int status = gdb_ ? run_debugger(cpu, end) : cpu.run(end);
    live_ = nullptr;
    // The timeline outlives cpu, so it has to let go of it here.
    if (timeline_) timeline_->detach();
    fault_ = cpu.report();

    // The buffers get their full size first because read_memory() writes straight into them. Their
    // being non-empty is also how SnapshotPort::get() knows that a run has ended.
    memory_.sram.assign(sram_size, 0);
    memory_.flash.assign(flash_size, 0);
    cpu.read_memory(sram_base, memory_.sram.data(), sram_size);
    cpu.read_memory(flash_base, memory_.flash.data(), flash_size);
    profile_.calls = cpu.calls();
    // Drops the calls watched for the timeline alone. This works because the profile's names were
    // registered first, so they fill the front of the list.
    profile_.calls.resize(profiled_calls);
    profile_.cycles = cpu.cycles();
    profile_.idle_cycles = cpu.idle_cycles();
    profile_.exceptions = cpu.exceptions_taken();
    profile_.initial_sp = cpu.initial_sp();
    profile_.lowest_sp = cpu.lowest_sp();
    profile_.wall_seconds = cpu.wall_seconds();
    profile_.skipped_cycles = cpu.fast_forward().skipped_cycles();
    profile_.skipped_passes = cpu.fast_forward().skipped_passes();
    profile_.poll_cycles = cpu.poll_cycles();
    profile_.poll_turns = cpu.poll_turns();
    // run() sets this from the board's clock; a caller of run_on() finds 0.
    profile_.virtual_seconds = 0;
    return status;
}

// Reads the core during a run and the snapshot after it. Returns false for an unknown symbol or an
// unreadable address.
bool EmuEngine::read_symbol(const std::string& name, std::uint32_t offset, void* out, std::uint32_t bytes) const {
    const Symbol* s = image_.find(name);
    if (!s) return false;
    if (live_) return live_->read_memory(s->address + offset, out, bytes);
    std::uint32_t v = 0;
    // Goes byte by byte because get() takes at most 4 bytes at a time. On failure the bytes before
    // the bad one have already been written to out.
    for (std::uint32_t i = 0; i < bytes; ++i) {
        if (!memory_.get(s->address + offset + i, 1, v)) return false;
        static_cast<std::uint8_t*>(out)[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

// value is set to 0 even when the read fails. For an address outside both memories the choice of m
// does not matter, as the test of p returns before m's data is used.
bool SnapshotPort::get(std::uint32_t addr, unsigned bytes, std::uint32_t& value) const {
    value = 0;
    const Place p = place(addr, bytes);
    const std::vector<std::uint8_t>& m = p.in_flash() ? flash : sram;
    if (!p || bytes > 4 || m.empty()) return false;  // empty: no run has ended yet
    std::memcpy(&value, m.data() + p.offset, bytes);
    return true;
}

// Results are not checked: a symbol the image lacks leaves its field as it was. The byte counts
// must fit both the firmware's layout and the host's fields; freq, for example, takes 516 and 517,
// just before freqScale at 518.
runner::FirmwareState EmuEngine::firmware_state() {
    runner::FirmwareState st;
    read_symbol("switchWaveFlag", 0, &st.kind, 1);
    read_symbol("waveData", wave_codeNum, &st.wave.codeNum, 2);
    read_symbol("waveData", wave_precision, &st.wave.precision, 1);
    read_symbol("waveData", wave_freq, &st.wave.freq, 2);
    read_symbol("waveData", wave_freqScale, &st.wave.freqScale, 1);
    read_symbol("waveData", wave_maxVal, &st.wave.maxVal, 1);
    read_symbol("waveData", wave_minVal, &st.wave.minVal, 1);
    read_symbol("pwmData", pwm_freq, &st.pwm.freq, 2);
    read_symbol("pwmData", pwm_freqScale, &st.pwm.freqScale, 1);
    read_symbol("pwmData", pwm_duty, &st.pwm.duty, 1);
    read_symbol("menuSwitch", 1, &st.page, 1);
    read_symbol("menuSwitch", 2, &st.item, 1);
    read_symbol("atcworkflag", 0, &st.atcworkflag, 1);
    return st;
}

// Does nothing when no run is in progress.
void EmuEngine::end_now() {
    if (live_) live_->end_now();
}

std::string EmuEngine::profile_table() const {
    const Profile& p = profile_;
    std::ostringstream o;
    char line[256];
    o << "profile of the emulated run (core cycles; a call's cycles include the interrupts taken during it)\n";
    const CallRecord* menu = nullptr;
    for (const auto& c : p.calls)
        if (c.name == "menu") menu = &c;
    // menu is also null when calls were not measured, and the row then reads "not reached" as
    // well. The time uses the clock at the end of the run: 4,800,000 cycles at 48 MHz print as
    // 100.0 ms.
    if (menu && menu->first_entry) {
        std::snprintf(line, sizeof line, "%-34s %14s cycles (%.1f ms at %g MHz)\n",
                      "start-up: reset to first menu entry", grouped(*menu->first_entry).c_str(),
                      static_cast<double>(*menu->first_entry) * 1e3 / p.core_hz, p.core_hz / 1e6);
    } else {
        std::snprintf(line, sizeof line, "%-34s %14s\n", "start-up: reset to first menu entry", "not reached");
    }
    o << line;
    std::snprintf(line, sizeof line, "\n%-26s %8s %12s %12s %12s\n", "function", "calls", "min", "median", "max");
    o << line;
    // Collected while the rows are printed and added after them, so the notes don't break up the
    // table.
    std::string binned;  // medians that are not exact
    auto row = [&](const std::string& name, const CycleStats& v) {
        if (v.empty()) {
            std::snprintf(line, sizeof line, "%-26s %8d %12s %12s %12s\n", name.c_str(), 0, "-", "-", "-");
        } else {
            std::snprintf(line, sizeof line, "%-26s %8llu %12s %12s %12s\n", name.c_str(),
                          static_cast<unsigned long long>(v.count()), grouped(v.min()).c_str(),
                          grouped(v.median()).c_str(), grouped(v.max()).c_str());
            if (!v.exact())
                binned += "median of " + name + " within " + grouped(v.bin_width()) + " cycles (more than " +
                          std::to_string(CycleStats::max_distinct) + " different lengths)\n";
        }
        o << line;
    };
    for (const auto& c : p.calls) {
        row(c.name, c.cycles);
        // Compares addresses, so the loop must go by reference: a copy of the record would not
        // equal menu.
        if (&c == menu) row("menu (refreshing passes)", c.marked_cycles);
    }
    o << binned;
    o << "\n";
    // The stack grows downwards: from 0x20004000 down to 0x20003f00 is 256 bytes.
    const std::uint32_t depth = p.initial_sp - p.lowest_sp;
    std::snprintf(line, sizeof line, "%-34s %14u bytes (lowest SP 0x%08x, top 0x%08x)\n", "deepest stack", depth,
                  p.lowest_sp, p.initial_sp);
    o << line;
    if (p.stack_reserved) {
        std::snprintf(line, sizeof line, "%-34s %14u bytes\n", "stack reserved by the link", *p.stack_reserved);
        o << line;
    }
    // A stack that reaches exactly the floor still fits; only going below it is reported.
    if (p.stack_floor && p.lowest_sp < *p.stack_floor) {
        std::snprintf(line, sizeof line, "%-34s below the reserved block (floor 0x%08x)\n", "stack overflow",
                      *p.stack_floor);
        o << line;
    }
    std::snprintf(line, sizeof line, "%-34s %14s cycles (%s idle in wfi), %s exceptions\n", "run",
                  grouped(p.cycles).c_str(), grouped(p.idle_cycles).c_str(), grouped(p.exceptions).c_str());
    o << line;
    std::snprintf(line, sizeof line, "%-34s %14s cycles in %s loop passes, %s in %s poll turns\n",
                  "skipped by the fast-forward", grouped(p.skipped_cycles).c_str(), grouped(p.skipped_passes).c_str(),
                  grouped(p.poll_cycles).c_str(), grouped(p.poll_turns).c_str());
    o << line;
    // A wall time of 0 gives speed 0 instead of a division by zero. At 96 M cycles per second a 48
    // MHz core shows as 2.00 x.
    const double speed = p.wall_seconds > 0 ? static_cast<double>(p.cycles) / p.wall_seconds : 0;
    std::snprintf(line, sizeof line, "%-34s %14.1f M cycles per wall second (%.2f x a %g MHz core)\n",
                  "emulated speed", speed / 1e6, speed / p.core_hz, p.core_hz / 1e6);
    o << line;
    return o.str();
}

void EmuEngine::report(const runner::Options&) { std::cerr << profile_table() << std::flush; }

// An empty string means success. A failed coverage write returns at once, and the timeline is then
// not written.
std::string EmuEngine::write_outputs(const runner::Options& o) {
    if (coverage_ && o.coverage_file) {
        // The test's name in the tracefile: the key script's, in the letters lcov takes.
        std::string name = o.keys_file ? o.keys_file->substr(o.keys_file->find_last_of('/') + 1) : "run";
        // "keys/wave-1.keys" is "wave-1.keys" by now; it loses the 5 characters of its ending and
        // becomes "wave_1". Without a slash the search gives npos, and npos + 1 is 0, so the whole
        // name is taken.
        if (name.ends_with(".keys")) name.resize(name.size() - 5);
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        if (auto e = coverage_->write_lcov(elf_path_, *o.coverage_file, name); !e.empty()) return e;
    }
    if (timeline_ && o.timeline_file) return timeline_->write(*o.timeline_file);
    return {};
}

}  // namespace emu

// Without --image: the image installed beside the program (PREFIX/bin and
// PREFIX/share/wavegen), else the build tree's.
static std::string default_image() {
    // The error_code forms don't throw, so an unreadable link or a missing file simply leads to
    // the build tree's path. For PREFIX/bin/program, taking the parent twice gives PREFIX.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto installed = exe.parent_path().parent_path() / "share" / "wavegen" / "wavegen.elf";
        if (std::filesystem::is_regular_file(installed, ec)) return installed.string();
    }
    return WAVEGEN_CHIP_ELF;
}

// The caller owns the engine returned. On null, error holds the message from ElfImage::load().
runner::Engine* make_emu_engine(const runner::Options& options, std::string& error) {
    const std::string path = options.image ? *options.image : default_image();
    auto image = emu::ElfImage::load(path, error);
    if (!image) return nullptr;
    auto engine = std::make_unique<emu::EmuEngine>(std::move(*image));
    engine->set_fast_forward(options.fast_forward);
    engine->set_core(options.unicorn ? emu::CoreKind::unicorn : emu::CoreKind::thumb);
    // Calls are measured only for --profile.
    engine->measure_calls(options.profile);
    if (options.coverage_file) engine->record_coverage(path);
    // The option is in milliseconds and the timeline counts ticks; without it recording starts at
    // time 0.
    if (options.timeline_file) engine->record_timeline(options.timeline_from_ms.value_or(0) * sim::ticks_per_ms);
    return engine.release();
}
