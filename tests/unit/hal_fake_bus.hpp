// A register file for HAL tests: records every access, answers from a map, and
// lets a test script what reads return and what writes cause. relax() can
// advance the millisecond tick, so time-outs run without a board model.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "hal/bus.hpp"
#include "hal/hal.hpp"

namespace fake {

struct Access {
    bool write;
    std::uint32_t addr;
    std::uint32_t value;
    unsigned bytes;
};

class Bus final : public hal::Bus {
public:
    Bus() {
        uwTick = 0;
        SystemCoreClock = 8'000'000;
        uwTickPrio = 0;
        hal::attach_bus(this);
    }
    ~Bus() { hal::attach_bus(nullptr); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    std::uint32_t read(std::uint32_t addr, unsigned bytes) override {
        std::uint32_t v = regs[addr];
        if (on_read) {
            if (const auto r = on_read(addr)) v = *r;
        }
        log.push_back({false, addr, v, bytes});
        return v;
    }
    void write(std::uint32_t addr, std::uint32_t value, unsigned bytes) override {
        log.push_back({true, addr, value, bytes});
        regs[addr] = value;
        if (on_write) on_write(addr, value, bytes);
    }
    void relax() override {
        ++relaxes;
        if (on_relax) on_relax();
        if (relaxes_per_tick != 0 && relaxes % relaxes_per_tick == 0) HAL_IncTick();
    }
    std::uint32_t map_buffer(const void*, std::uint32_t bytes) override {
        mapped_bytes = bytes;
        return 0x2000'1000;
    }

    std::vector<Access> writes_to(std::uint32_t addr) const {
        std::vector<Access> out;
        for (const auto& a : log)
            if (a.write && a.addr == addr) out.push_back(a);
        return out;
    }
    // Position of the n-th write to addr in the log (or -1).
    long index_of_write(std::uint32_t addr, unsigned n = 0) const {
        for (std::size_t i = 0; i < log.size(); ++i)
            if (log[i].write && log[i].addr == addr && n-- == 0) return static_cast<long>(i);
        return -1;
    }

    std::map<std::uint32_t, std::uint32_t> regs;
    std::vector<Access> log;
    std::function<std::optional<std::uint32_t>(std::uint32_t addr)> on_read;
    std::function<void(std::uint32_t addr, std::uint32_t value, unsigned bytes)> on_write;
    std::function<void()> on_relax;
    unsigned relaxes_per_tick = 0;  // 0: the tick never moves by itself
    unsigned long relaxes = 0;
    std::uint32_t mapped_bytes = 0;
};

}  // namespace fake
