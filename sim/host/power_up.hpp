// A power-up of the host run: the firmware's memory as the chip's reset path
// leaves it, and a new board. Every run and every test fixture that sets up
// peripherals starts here, so that nothing an earlier one left in this
// process (a handle past its reset state skips its MSP set-up) carries over.
#pragma once
#include <memory>

#include "sim/board.hpp"

namespace host {

// The firmware's statics back at their start values: the HAL's handles in
// their reset state, the tick at 0, the core clock at 8 MHz, the program's
// own state as the reset path's copy and clear leave it.
void reset_firmware();

// reset_firmware(), then a board fresh from power-up.
std::unique_ptr<sim::Board> power_up(const sim::BoardOptions& options = {});

}  // namespace host
