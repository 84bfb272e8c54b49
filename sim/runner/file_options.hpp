// Every option that names a file, in one table, and the check that no output
// names an input or another output (a run that wrote its PNG over its own
// EEPROM file or key script would lose it).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "sim/runner/runner.hpp"

namespace runner {

enum class FileRole {
    input,   // only read
    output,  // written (replaced whole, or streamed)
    eeprom,  // read, and written back unless --eeprom-readonly
};

struct FileOption {
    const char* option;
    std::optional<std::string> Options::*path;
    FileRole role;
};

// A new option that names a file goes here: check_inputs checks each output
// with check_output_file, and check_distinct_files compares them all.
inline constexpr FileOption file_options[] = {
    {"--eeprom", &Options::eeprom_file, FileRole::eeprom},
    {"--keys", &Options::keys_file, FileRole::input},
    {"--image", &Options::image, FileRole::input},
    {"--window-events", &Options::window_events, FileRole::input},
    {"--screen", &Options::screen_file, FileRole::output},
    {"--scope", &Options::scope_file, FileRole::output},
    {"--trace", &Options::trace_file, FileRole::output},
    {"--vcd", &Options::vcd_file, FileRole::output},
    {"--window-shot", &Options::window_shot, FileRole::output},
    {"--junit", &Options::junit_file, FileRole::output},
    {"--coverage", &Options::coverage_file, FileRole::output},
    {"--timeline", &Options::timeline_file, FileRole::output},
};

// "" when every output names a file of its own: compared by device and inode
// after following links (by the resolved path for a file not made yet), and
// "-" (standard output) taken by at most one of them and not by --state or
// --profile. Else a one-line error naming both options.
// `inputs` adds files the command line names only indirectly (option or what
// names it, path), such as the EEPROM file a key script sets up.
struct NamedInput {
    std::string what, path;
};
std::string check_distinct_files(const Options& o, const std::vector<NamedInput>& inputs = {});

}  // namespace runner
