// The --fault parser on any text: added to the plan, or a one-line error that
// shows no control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/faults.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::FaultPlan plan;
    const std::string error = sim::add_fault(text, plan);
    for (const char c : error)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    return 0;
}
