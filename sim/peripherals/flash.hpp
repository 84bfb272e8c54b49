// FLASH interface: wait states and the prefetch buffer.
#pragma once
#include <functional>

#include "sim/core.hpp"

namespace sim {

class Flash final : public Peripheral {
public:
    explicit Flash(Context& ctx) : ctx_(ctx) {}
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    // Called after LATENCY changes (the RCC model checks it against SYSCLK).
    std::function<void()> on_latency;

private:
    Context& ctx_;
    std::uint32_t acr_ = 0x30;  // PRFTBE and PRFTBS set
};

}  // namespace sim
