// The key-script parser on any text: a script or a one-line error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/runner/keyscript.hpp"
#include "sim/runner/runner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto script = runner::parse_key_script(text, error);
    if (!script && (error.empty() || error.find('\n') != std::string::npos)) std::abort();
    return 0;
}
