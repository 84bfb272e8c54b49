// TEMPORARY (not committed): stands in until thumb_core.cpp lands.
#include "emu/core.hpp"
namespace emu {
__attribute__((weak)) std::unique_ptr<Core> make_thumb_core(CoreMemory memory, CoreHooks& hooks) {
    std::string e;
    return make_unicorn_core(memory, hooks, e);
}
}
