// Host side of the register seam: the bus the runner attaches.
#include "hal/bus.hpp"

#include <cstdio>
#include <cstdlib>

namespace hal {
namespace {
Bus* g_bus = nullptr;
}

void attach_bus(Bus* bus) { g_bus = bus; }

Bus& attached_bus() {
    if (g_bus == nullptr) {
        std::fputs("register access with no board attached\n", stderr);
        std::abort();
    }
    return *g_bus;
}

}  // namespace hal
