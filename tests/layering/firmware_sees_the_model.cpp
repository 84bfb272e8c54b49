// Forbidden: the firmware may not see the board model.
#include "sim/board.hpp"
