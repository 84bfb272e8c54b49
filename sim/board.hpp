// The board model: peripherals, devices on the board and the virtual clock,
// behind the bus the HAL talks to. One model serves both runners: the host run
// (firmware compiled natively) and the emulated run (the ARM image on an
// emulated core).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hal/bus.hpp"
#include "sim/faults.hpp"

namespace sim {

// Virtual time, in periods of 48 MHz (one core cycle after the switch to
// HSI48; six of them per core cycle at the 8 MHz reset clock).
using Ticks = std::uint64_t;
constexpr Ticks ticks_per_second = 48'000'000;
constexpr Ticks ticks_per_ms = ticks_per_second / 1000;

class WireTap;

enum class Key : std::uint8_t { page = 0, next = 1, down = 2, spare = 3, up = 4 };

struct BoardOptions {
    bool eeprom_present = true;
    std::array<std::uint8_t, 256> eeprom{};  // initial contents (all 0xFF = blank)
    // Cost of one register access and of one cpu_relax() in core cycles. The
    // host run charges them; the emulated run charges executed code instead.
    // An access stands for the code around it too: 16 brings the host's
    // drawing speed near the emulated image's (a pixel transfer there costs
    // about 210 cycles, six register accesses and 64 cycles on the wire).
    unsigned access_cycles = 16;
    unsigned relax_cycles = 4;
    // Longest step of one cpu_relax() towards the next scheduled event, in
    // 48 MHz ticks (never past the event): keeps counter polling exact.
    unsigned relax_jump_ticks = 48;
    // Fault injection for tests: HSI48 never becomes ready.
    bool refuse_hsi48 = false;
    // Faults on demand (--fault), armed in the models they concern.
    FaultPlan faults;
    // The panel keeps a record of the bytes it received (panel_traffic()); the
    // runners, which never ask for it, switch it off.
    bool panel_traffic = true;
    // The DAC stream's samples and TIM2's PWM edges worked out in loops, not
    // as events, while they run steady. Exact only where memory changes only
    // between the board's calls (the host run); off with faults.
    bool stream_ahead = false;
    // A pixel's transfer step, once worked out whole with nothing else acting,
    // is repeated for the next pixels while the board sees nothing but such
    // calls and nothing falls due before one ends: the same turns at the same
    // distances, without working them out again.
    bool repeat_pixel_steps = true;
};

// A stretch of memory read straight from the host: bus address addr + i is
// host[i], for i < bytes. Empty when bytes is 0.
struct MemoryView {
    const std::uint8_t* host = nullptr;
    std::uint32_t addr = 0;
    std::uint32_t bytes = 0;
};

// Where the DMA reads memory from: the host maps firmware buffers, the
// emulator reads the emulated SRAM.
class MemoryPort {
public:
    virtual bool read(std::uint32_t addr, unsigned bytes, std::uint32_t& value) = 0;
    // The stretch holding addr that read() serves with plain loads of what is
    // there at the time of the read, valid while this port lives; empty when
    // there is none. Only a port built with views asked for gives them.
    virtual MemoryView view(std::uint32_t addr) {
        (void)addr;
        return {};
    }
    bool gives_views() const { return views_; }
    // Tells ports apart, one built where another one lived too.
    std::uint64_t serial() const { return serial_; }

protected:
    explicit MemoryPort(bool views = false) : serial_(next_serial()), views_(views) {}
    MemoryPort(const MemoryPort& other) : serial_(next_serial()), views_(other.views_) {}
    MemoryPort& operator=(const MemoryPort&) { return *this; }
    ~MemoryPort() = default;

private:
    static std::uint64_t next_serial() {
        static std::atomic<std::uint64_t> count{0};
        return ++count;
    }
    std::uint64_t serial_;
    bool views_;
};

// What the panel model knows, for --state and --screen.
struct PanelView {
    bool on = false;        // Display On received (and not off again)
    bool inverted = false;  // Display Inversion On in effect
    bool sleeping = true;
    bool showing = false;   // the glass shows the memory: on, Sleep Out in effect, reset released
    std::vector<std::string> rule_breaks;         // each broken timing/protocol rule, one line each
    const std::uint16_t* frame = nullptr;         // 240*240 RGB565, row-major, top row first
};

// One sample of a probe: the pin level or voltage from time t on.
struct ProbeSample {
    Ticks t;
    double value;  // PA4: volts; PB10: 0 or 1
};

// A register word and the time up to which it holds.
struct StablePhase {
    std::uint32_t word;
    Ticks until;
};

class Board final : public hal::Bus {
public:
    explicit Board(const BoardOptions& options);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // hal::Bus: register accesses of the core (both runners) and cpu_relax() (host).
    std::uint32_t read(std::uint32_t addr, unsigned bytes) override;
    void write(std::uint32_t addr, std::uint32_t value, unsigned bytes) override;
    void relax() override;
    // The plain loop's reads and relaxes, run here without a call through the bus each.
    bool poll_clear(std::uint32_t addr, std::uint32_t bits, std::uint32_t turns) override;
    // A transfer on SPI1 (a byte or half-word to DR, then the wait on SR) in
    // one step while nothing but its frames happens meanwhile.
    bool write_poll_clear(std::uint32_t addr, std::uint32_t value, unsigned bytes, std::uint32_t poll_addr,
                          std::uint32_t bits, std::uint32_t turns) override;
    // How write_poll_clear ran so far: worked out whole, or handed over to the
    // plain loop where another model's event or the hook came in the middle.
    struct TransferSteps {
        std::uint64_t whole = 0, handed_over = 0;
        std::uint64_t repeated = 0;  // of the whole ones, those repeated from the last (repeat_pixel_steps)
    };
    TransferSteps transfer_steps() const;
    // Times the DAC stream went from events to running ahead (BoardOptions::stream_ahead).
    std::uint64_t stream_ahead_starts() const;
    // Times TIM2's PWM went from events to running ahead (the same option).
    std::uint64_t pwm_ahead_starts() const;
    std::uint32_t map_buffer(const void* p, std::uint32_t bytes) override { return map_host_buffer(p, bytes); }

    // True when addr is a register of a peripheral or core block the model knows.
    bool maps(std::uint32_t addr) const;
    // True when a read of addr now reaches the register without side effects and
    // sees a value that only a scheduled event or a write can change.
    bool read_is_stable(std::uint32_t addr, unsigned bytes) const;
    // Both in one: when the read is stable, the register word (as peek gives it).
    bool peek_if_stable(std::uint32_t addr, unsigned bytes, std::uint32_t& word) const;
    // The same for the reads from `at` on, when no event that is not quiet falls
    // due before `at` (the quiet ones on the way are told ahead, not run): up
    // to n words, each with the time up to which it holds (Peripheral::peek_stable_ahead).
    unsigned peek_stable_ahead(std::uint32_t addr, unsigned bytes, Ticks at, StablePhase* out, unsigned n) const;

    // Memory the DMA reads (the host passes a port that resolves mapped buffers).
    void set_memory_port(MemoryPort* port);
    // Host only: give a firmware buffer a 32-bit bus address the DMA can use.
    std::uint32_t map_host_buffer(const void* p, std::uint32_t bytes);

    // ---- time
    Ticks now() const;
    std::uint32_t core_hz() const;            // 8 MHz at reset, 48 MHz after the switch
    void cpu_cycles(std::uint64_t cycles);    // the core ran this many cycles; runs due events
    Ticks next_event() const;                 // when the next scheduled event is due
    Ticks next_loud_event() const;            // the same, leaving out quiet events
    void idle_until(Ticks t);                 // the core waits (e.g. wfi): jump, running events
    // Run f when virtual time reaches t (button scripts, probes of a test).
    void schedule_at(Ticks t, std::function<void()> f);
    // Called after every access/relax on the host run so interrupts can be taken.
    void set_after_access(std::function<void()> hook);
    // The same, but only when an exception may pre-empt, the power is gone or
    // the time has reached until.
    void set_after_access(std::function<void()> hook, Ticks until);

    // ---- exceptions (NVIC + SysTick + SCB state)
    // Highest-priority pending exception that may pre-empt now (given PRIMASK),
    // or 0 if none. Exception numbers: 15 SysTick, 16 + n for IRQ n.
    int pending_exception(bool primask) const;
    // After an access on the host run: -1 when the run ends here (time reached
    // end, or the power is gone), else pending_exception(false).
    int after_access_check(Ticks end) const;
    // cpu_cycles(cycles), then after_access_check(end): one call for the host
    // run's main-loop pass.
    int cpu_cycles_then_check(std::uint64_t cycles, Ticks end);
    void exception_entered(int exception);   // pending -> active
    void exception_returned(int exception);  // active -> inactive; level lines re-pend
    int active_exception() const;            // innermost active, 0 in thread mode
    int execution_priority() const;          // of the innermost active, 256 in thread mode
    std::uint8_t irq_priority(int irq) const;  // 0..3
    std::uint32_t enabled_irqs() const;        // ISER mask
    std::uint8_t systick_priority() const;     // 0..3

    // ---- devices
    void set_key(Key key, bool pressed);
    bool key_pressed(Key key) const;
    PanelView panel() const;
    bool eeprom_present() const;
    // False once a planned power cut has happened: the run ends there.
    bool powered() const;
    std::string power_report() const;  // one line on the cut, "" while powered
    std::array<std::uint8_t, 256> eeprom_contents() const;
    // Probe history (kept for at least the last second); value now.
    std::vector<ProbeSample> probe_pa4() const;
    std::vector<ProbeSample> probe_pb10() const;
    // Only the recent part: from the sample in force at `from` on.
    std::vector<ProbeSample> probe_pa4(Ticks from) const;
    std::vector<ProbeSample> probe_pb10(Ticks from) const;

    // ---- what the pins and peripherals show (for --state and tests)
    struct DacOut {
        bool streaming = false;        // DAC channel on, DMA armed, TIM3 counting
        std::uint32_t tim3_arr = 0;
        std::uint32_t samples = 0;     // DMA CNDTR reload value
        std::vector<std::uint16_t> table;  // what the DMA feeds: samples codes from CMAR
        double out_hz = 0;             // measured from the trigger events on the clock
        std::uint32_t underruns = 0;
    };
    DacOut dac_out() const;
    struct PwmOut {
        bool running = false;
        std::uint32_t psc = 0, arr = 0, ccr = 0;
        double out_hz = 0, duty_pct = 0;   // measured from PB10 edges
    };
    PwmOut pwm_out() const;
    struct PinConfig {
        unsigned mode, otype, speed, pull, af;  // register codings
    };
    PinConfig pin(char port, unsigned n) const;
    bool pin_level(char port, unsigned n) const;
    // Register accesses to a peripheral whose clock was off, and other misuse counted.
    std::uint32_t misuse_count() const;
    std::vector<std::string> misuse_log() const;

    // Traffic records for tests (cleared on request), bounded for long runs:
    // the panel's last 2^19 bytes and the last 4096 I2C transfers are kept.
    struct SpiByte {
        std::uint8_t byte;
        bool dc;   // PA15 level while the byte was shifted out
        Ticks t;   // when its last bit left
    };
    std::vector<SpiByte> panel_traffic() const;
    struct I2cTransfer {
        std::uint8_t address7;
        bool read;
        bool acked;                       // the address was acknowledged
        std::vector<std::uint8_t> bytes;  // data bytes after the address byte
        Ticks t;
    };
    std::vector<I2cTransfer> i2c_log() const;
    void clear_logs();

    // Bit-level listener of the wires (a waveform dump), or nullptr. It hears
    // every pin change and DAC voltage from now on, and each SPI frame and I2C
    // bus phase once it has left the wire.
    void set_wire_tap(WireTap* tap);
    // Earliest time a frame or bus phase still on the wire began (never when
    // both buses wait): nothing reported later starts before min(now, this).
    Ticks wire_busy_since() const;

    // Raw register peek without side effects (tests).
    std::uint32_t peek(std::uint32_t addr) const;

    // The chip's reset (a debugger's reset): every peripheral as at power-up,
    // at the time now; the EEPROM keeps its contents, a held key stays held,
    // and the calls scheduled with schedule_at, the wire tap, the memory port
    // and the after-access hook stay.
    void reset_chip();

    struct Impl;

private:
    // The model, reached only through change(), for a call that may change
    // the board's state (it counts them: the repeated pixel step holds only
    // while no other call came, sim/transfer_step.hpp), or look(), for one
    // that only looks.
    class Model {
    public:
        explicit Model(const BoardOptions& options);
        ~Model();
        Impl& change();
        const Impl& look() const;
        // A new model in its place (the chip's reset).
        void replace(std::unique_ptr<Impl> fresh);

    private:
        std::unique_ptr<Impl> p_;
    };
    Model impl_;
};

// Thrown by the host run's bus when the run's virtual time is up; caught by
// the runner (the firmware never throws or catches).
struct TimeUp {};

}  // namespace sim
