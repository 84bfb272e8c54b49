// DMA1: seven channels' registers; requests are served a few cycles after
// they rise, memory read through the MemoryPort, the peripheral written
// through the bus. Word accesses only (the bus decode enforces that).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "sim/core.hpp"

namespace sim {

class Dma final : public Peripheral {
public:
    // memory: where the board keeps its memory port (the port may change; null: none).
    // periph_write: a DMA write into a peripheral register; false if nothing answers.
    // gate_word & gate_mask: the DMA's clock gate in the RCC enable register
    // (no word: always clocked).
    Dma(Context& ctx, MemoryPort* const* memory,
        Hook<bool(std::uint32_t addr, std::uint32_t value, unsigned bytes)> periph_write,
        const std::uint32_t* gate_word = nullptr, std::uint32_t gate_mask = 0);
    ~Dma() override;
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;

    static constexpr unsigned channels = 7;
    // Latency from a request to its transfer, in HCLK cycles.
    static constexpr unsigned service_cycles = 2;

    // A peripheral's request line into channel ch (1..7) and the acknowledge
    // the channel gives when it has served a request. A peripheral with an
    // acknowledge drops its request when served: the channel drops the line on
    // its side first, and the peripheral does not echo it.
    void set_request(unsigned ch, bool level);
    void set_ack(unsigned ch, Hook<void()> ack);

    struct ChannelView {
        std::uint32_t ccr, cndtr, cpar, cmar, programmed;  // programmed: the CNDTR value reloaded in circular mode
        bool enabled() const { return ccr & 1u; }
    };
    ChannelView channel(unsigned ch) const;

    // For a stream run ahead of the clock: channel ch in circular mode,
    // memory to peripheral, served and idle, with no interrupt enabled, its
    // whole buffer in one view of the memory port (which stays while the
    // stream runs ahead).
    bool steady_stream(unsigned ch);
    Event& service_event(unsigned ch);
    // serve() of a request on that channel, with nothing to schedule or
    // acknowledge, up to the peripheral write: the value the caller writes
    // (steady only).
    std::uint32_t serve_ahead(unsigned ch);
    // Back to events: a request stands, its service due at t.
    void resume_request(unsigned ch, Ticks t);
    std::uint64_t transfers(unsigned ch) const;

private:
    struct Channel;
    void kick(Channel& c);
    void serve(Channel& c);
    [[gnu::noinline]] static bool read_new_view(Channel& c, MemoryPort& port, std::uint32_t& value);
    static void decode(Channel& c);
    // The lines follow ISR and the channels' interrupt enables; most calls find ISR as it was.
    void update_irq() {
        if (irq_known_ && isr_ == irq_isr_) return;
        update_lines();
    }
    void update_lines();
    [[gnu::cold, gnu::noinline]] void fail(unsigned ch, const std::string& what);
    [[gnu::cold, gnu::noinline]] void fail_text(unsigned ch, const char* what);
    [[gnu::cold, gnu::noinline]] void fail_at(unsigned ch, const char* what, std::uint32_t addr);

    Context& ctx_;
    MemoryPort* const* memory_;
    Hook<bool(std::uint32_t, std::uint32_t, unsigned)> periph_write_;
    const std::uint32_t* gate_word_;
    std::uint32_t gate_mask_;
    std::array<std::unique_ptr<Channel>, channels> ch_;
    std::uint32_t isr_ = 0;
    std::array<bool, 3> irq_{};
    // The ISR the lines were last worked out from (each transfer asks again);
    // a CCR write, which may change the enables, forgets it.
    std::uint32_t irq_isr_ = 0;
    bool irq_known_ = false;
};

}  // namespace sim
