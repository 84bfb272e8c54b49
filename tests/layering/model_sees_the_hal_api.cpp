// Forbidden: of hal/ the board model sees the register map and the bus alone.
#include "hal/hal.hpp"
