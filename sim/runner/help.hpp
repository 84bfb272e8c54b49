// What the runners say about themselves: --help, --version, and the table of
// options the parsers accept (an option missing from the table is refused).
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace runner {

enum class Program { sim, emu, robust };

struct OptionHelp {
    const char* name;     // "--ms"
    const char* arg;      // "N", or "" for a flag
    const char* example;  // a value the parser takes, for the tests ("" for a flag)
    const char* text;     // one paragraph, wrapped by --help
    unsigned programs;    // bit set of Program
};

std::span<const OptionHelp> option_table();
bool has_option(Program p, std::string_view name);
const char* program_name(Program p);

std::string help_text(Program p);
// "wavegen-sim 0.9.0 (commit 1a2b3c4)"
std::string version_text(Program p);

}  // namespace runner
