// The window-events parser on any text: events or a one-line error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/runner/window.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto events = runner::parse_window_events(text, error);
    if (!events && (error.empty() || error.find('\n') != std::string::npos)) std::abort();
    return 0;
}
