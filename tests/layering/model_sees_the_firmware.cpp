// Forbidden: the board model may not see the firmware.
#include "app/wave.hpp"
