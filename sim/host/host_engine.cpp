#include "sim/host/host_engine.hpp"

#include <algorithm>

#include "app/main.hpp"
#include "app/menu.hpp"
#include "app/wave.hpp"
#include "hal/bus.hpp"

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
    if (g_board->now() >= g_end || !g_board->powered()) throw sim::TimeUp{};
    if (g_in_dispatch_check) return;
    g_in_dispatch_check = true;
    int n;
    while ((n = g_board->pending_exception(false)) != 0) {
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

// One pass of the main loop, as the host build's main calls it.
extern "C" void wavegen_host_menu_pass(void) {
    g_board->cpu_cycles(idle_pass_cycles);
    take_interrupts();
    menu();
}

void attach(sim::Board& board, sim::Ticks end, const VectorEntry* handlers) {
    g_board = &board;
    g_end = end;
    g_handlers = handlers;
    g_in_dispatch_check = false;
    board.set_after_access(take_interrupts);
    hal::attach_bus(&board);
}

void detach() {
    if (g_board) g_board->set_after_access(nullptr);
    hal::attach_bus(nullptr);
    g_board = nullptr;
    g_handlers = vector_table;
}

void end_attached_now() {
    if (g_board) g_end = g_board->now();
}

int HostEngine::run(sim::Board& board, sim::Ticks end) {
    board_ = &board;
    end_ = end;
    // The firmware's endless loop ends when the time is up.
    run_for(board, end, [] { wavegen_main(); });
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

runner::Engine* make_engine(const runner::Options&, std::string&) { return new HostEngine; }

}  // namespace host
