// Runs a test image on the emulated core and a fresh board model.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "emu/engine.hpp"
#include "sim/board.hpp"

namespace image_test {

// Loads a test image by name, runs it for a given number of simulated milliseconds and returns the
// engine, the board, the exit status and the captured stderr. Tests then read the program's
// variables by symbol from the finished run.
inline std::string fixture_path(const std::string& name) {
    return std::string(WAVEGEN_BINARY_DIR) + "/fixtures/" + name + ".elf";
}

inline sim::BoardOptions emulated_board() {
    sim::BoardOptions o;
    o.eeprom.fill(0xFF);
    o.access_cycles = 0;
    o.relax_cycles = 0;
    return o;
}

struct FixtureRun {
    // Members are destroyed in reverse order, so the engine goes before the board it ran on.
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<emu::EmuEngine> engine;
    int status = -1;
    std::string stderr_text;

    std::uint32_t u32(const std::string& symbol, std::uint32_t offset = 0) const {
        std::uint32_t v = 0;
        // A failed read marks the test as failed but does not stop it.
        EXPECT_TRUE(engine->read_symbol(symbol, offset, &v, 4)) << symbol;
        return v;
    }
};

inline FixtureRun run_image(const std::string& path, std::uint64_t ms) {
    FixtureRun r;
    std::string error;
    auto image = emu::ElfImage::load(path, error);
    if (!image) {
        ADD_FAILURE() << error;
        // Engine and board are still null here and status is -1.
        return r;
    }
    r.engine = std::make_unique<emu::EmuEngine>(std::move(*image));
    r.board = std::make_unique<sim::Board>(emulated_board());
    testing::internal::CaptureStderr();
    r.status = r.engine->run(*r.board, ms * sim::ticks_per_ms);
    r.stderr_text = testing::internal::GetCapturedStderr();
    return r;
}

}  // namespace image_test
