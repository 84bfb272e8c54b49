#include "sim/host/host_engine.hpp"

#include <algorithm>

#include "app/main.hpp"
#include "app/menu.hpp"
#include "app/wave.hpp"
#include "hal/bus.hpp"
#include "sim/host/host_costs.hpp"
#include "sim/host/power_up.hpp"

#include <cstdio>

extern "C" int wavegen_main(void);

namespace host {
namespace {

sim::Board* g_board = nullptr;
sim::Ticks g_end = 0;
bool g_in_dispatch_check = false;
const VectorEntry* g_handlers = vector_table;

// Takes every exception the NVIC lets pre-empt what runs now; nested calls
// happen from inside a handler's own accesses.
void take_interrupts() {
    int n = g_board->after_access_check(g_end);
    if (n < 0) throw sim::TimeUp{};
    if (g_in_dispatch_check || n == 0) return;
    g_in_dispatch_check = true;
    for (; n != 0; n = g_board->pending_exception(false)) {
        g_board->exception_entered(n);
        g_in_dispatch_check = false;
        try {
            g_handlers[n]();
        } catch (const sim::TimeUp&) {
            g_board->exception_returned(n);  // abandoned, not left active
            throw;
        }
        g_in_dispatch_check = true;
        g_board->exception_returned(n);
    }
    g_in_dispatch_check = false;
}

// What an idle pass of the main loop costs on the chip, roughly.
constexpr std::uint64_t idle_pass_cycles = 64;

}  // namespace

namespace {
// While the host run charges computation: its bus, and the lengths of the
// passes that drew (refreshed the page), in core cycles.
ChargingBus* g_charging = nullptr;
std::vector<std::uint64_t>* g_drawing_passes = nullptr;

// A pass that drew: its length goes to the profile.
[[gnu::noinline]] void record_drawing_pass(sim::Ticks t0) {
    const sim::Ticks per_cycle = std::max<sim::Ticks>(1, sim::ticks_per_second / g_board->core_hz());
    g_drawing_passes->push_back((g_board->now() - t0) / per_cycle);
}
}  // namespace

// One pass of the main loop, as the host build's main calls it.
extern "C" void wavegen_host_menu_pass(void) {
    // take_interrupts() has nothing to do when the check answers 0.
    if (g_board->cpu_cycles_then_check(idle_pass_cycles, g_end) != 0) take_interrupts();
    if (g_charging == nullptr || g_drawing_passes == nullptr) {
        menu();
        return;
    }
    const sim::Ticks t0 = g_board->now();
    const std::uint64_t sent = g_charging->transfers();
    menu();
    if (g_charging->transfers() != sent) record_drawing_pass(t0);
}


void attach(sim::Board& board, sim::Ticks end, const VectorEntry* handlers) {
    g_board = &board;
    g_end = end;
    g_handlers = handlers;
    g_in_dispatch_check = false;
    board.set_after_access(take_interrupts, end);
    hal::attach_bus(&board);
}

void detach() {
    if (g_board) g_board->set_after_access(nullptr);
    hal::attach_bus(nullptr);
    g_board = nullptr;
    g_handlers = vector_table;
}

void end_attached_now() {
    if (!g_board) return;
    g_end = g_board->now();
    g_board->set_after_access(take_interrupts, g_end);
}

int HostEngine::run(sim::Board& board, sim::Ticks end) {
    board_ = &board;
    end_ = end;
    reset_firmware();  // a run starts from reset
    // The firmware's endless loop ends when the time is up. The image's
    // computation between accesses is charged on the way (host_costs).
    ChargingBus bus(board);
    g_charging = &bus;
    g_drawing_passes = &drawing_passes_;
    run_for(board, end, [&bus] {
        hal::attach_bus(&bus);
        wavegen_main();
    });
    g_charging = nullptr;
    g_drawing_passes = nullptr;
    if (board.now() < end_ && board.powered()) board.idle_until(end_);
    board_ = nullptr;
    return 0;
}

void HostEngine::end_now() {
    if (board_) end_ = std::min(end_, board_->now());
    end_attached_now();
}

runner::FirmwareState HostEngine::firmware_state() {
    runner::FirmwareState s;
    s.kind = switchWaveFlag;
    s.wave.freq = waveData.freq;
    s.wave.freqScale = waveData.freqScale;
    s.wave.precision = waveData.precision;
    s.wave.codeNum = waveData.codeNum;
    s.wave.maxVal = waveData.maxVal;
    s.wave.minVal = waveData.minVal;
    s.pwm.freq = pwmData.freq;
    s.pwm.freqScale = pwmData.freqScale;
    s.pwm.duty = pwmData.duty;
    s.page = menuSwitch[1];
    s.item = menuSwitch[2];
    s.atcworkflag = atcworkflag;
    return s;
}

void HostEngine::report(const runner::Options&) {
    std::vector<std::uint64_t> v = drawing_passes_;
    std::fprintf(stderr, "profile of the host run (core cycles of its clock, with the image's computation charged)\n");
    std::fprintf(stderr, "\n%-26s %8s %12s %12s %12s\n", "function", "calls", "min", "median", "max");
    if (v.empty()) {
        std::fprintf(stderr, "%-26s %8d %12s %12s %12s\n", "menu (refreshing passes)", 0, "-", "-", "-");
        return;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const std::uint64_t med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    using runner::grouped;
    std::fprintf(stderr, "%-26s %8zu %12s %12s %12s\n", "menu (refreshing passes)", n, grouped(v.front()).c_str(),
                grouped(med).c_str(), grouped(v.back()).c_str());
}

runner::Engine* make_engine(const runner::Options&, std::string&) { return new HostEngine; }

}  // namespace host
