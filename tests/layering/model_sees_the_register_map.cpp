// Allowed: the board model sees the register map and the bus.
#include "hal/bus.hpp"
#include "hal/regmap.hpp"
#include "sim/board.hpp"
