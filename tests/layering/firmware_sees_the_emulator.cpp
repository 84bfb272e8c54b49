// Forbidden: the firmware may not see the emulator.
#include "emu/machine.hpp"
