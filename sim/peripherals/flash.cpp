/*
 * Models only ACR and passes its wait-state field on to the shared context. A write stores the
 * register first, then updates ctx_.flash_latency and last calls on_latency, so the callback
 * already sees both new values.
 */
#include "sim/peripherals/flash.hpp"

#include "hal/regmap.hpp"

namespace sim {
namespace f = reg::flash;

std::uint32_t Flash::peek(std::uint32_t offset) const { return offset == f::ACR ? acr_ : 0; }

std::uint32_t Flash::read(std::uint32_t offset, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    if (l.word != f::ACR) {
        // KEYR, SR, CR, OBR ... are not modelled: the firmware never programs flash.
        ctx_.report_misuse("FLASH: access to a register other than ACR");
        return 0;
    }
    return (acr_ & l.mask) >> l.shift;
}

void Flash::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    if (l.word != f::ACR) {
        ctx_.report_misuse("FLASH: access to a register other than ACR");
        return;
    }
    // PRFTBS is masked out of the written value, so software cannot set it apart from its enable.
    std::uint32_t v = merge(acr_, value, l) & (f::ACR_LATENCY | f::ACR_PRFTBE);
    const unsigned latency = v & f::ACR_LATENCY;
    if (latency > 1) ctx_.report_misuse("FLASH: reserved LATENCY value");
    if (v & f::ACR_PRFTBE) v |= f::ACR_PRFTBS;  // the buffer follows its enable at once
    acr_ = v;
    // Changing only the prefetch bit leaves the latency equal and does not call the hook.
    if (ctx_.flash_latency != latency) {
        ctx_.flash_latency = latency;
        if (on_latency) on_latency();
    }
}

}  // namespace sim
