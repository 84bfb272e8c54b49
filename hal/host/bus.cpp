// Host side of the register seam: the bus the runner attaches.
#include "hal/bus.hpp"

#include <cstdio>
#include <cstdlib>

namespace hal {
namespace detail {
Bus* attached = nullptr;

void no_bus() {
    std::fputs("register access with no board attached\n", stderr);
    std::abort();
}
}  // namespace detail

void attach_bus(Bus* bus) { detail::attached = bus; }

}  // namespace hal
