// The run's files, checked before anything runs: the key script, the EEPROM
// file and the places the outputs go. Also how messages show what they quote.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/runner/runner.hpp"
#include "sim/runner/window.hpp"

namespace runner {

// A user's text in a message: in single quotes, with backslashes and control
// bytes escaped (\n, \t, \xNN), so that a NUL or an escape sequence shows as
// such (sim::escaped says which bytes).
std::string in_quotes(std::string_view s);
// A whole message for the terminal: any control byte left in it escaped.
std::string printable(std::string_view s);

// What a run takes from its files, read before it starts.
struct RunInput {
    KeyScript script;
    std::array<std::uint8_t, 256> eeprom{};  // all 0xFF when the file does not exist yet
    bool eeprom_write_back = false;          // --eeprom without --eeprom-readonly
    std::vector<WindowEvent> window_events;  // --window-events
};

// Checks every value of the command line that names a file (or that must be
// checked against others) and reads the inputs. The one place a run is refused
// after parsing: false with a one-line message, and nothing has been written.
bool check_inputs(const Options& o, RunInput& in, std::string& error);

// Reads the whole of an input file the user named (`what` names it in the
// message). Only a regular file of at most `cap` bytes is read: a FIFO, a
// socket or a device is refused before it is opened, as it could hold the run
// or never end. False with a one-line error.
bool read_input_file(const std::string& what, const std::string& path, std::size_t cap, std::string& out,
                     std::string& error);
// "16 MiB", "256 bytes".
std::string size_text(std::size_t bytes);

// The checks check_inputs makes, one file each; each returns a one-line error
// or an empty string.
// An output file: the name is not empty, and the file can be written (it exists
// and is not a folder, or its folder exists and takes a new file).
std::string check_output_file(const std::string& option, const std::string& path);
// A folder a new file can be created in (tried with a file made and removed).
std::string check_folder_writable(const std::string& folder);

// A path with its symbolic links followed to the file they end at (which may
// not exist yet); empty with an error when they loop.
std::string follow_links(const std::string& path, std::string& error);

// The permission bits of a file that replaces another: the old file's, or for
// a file made for the first time 0666 less the umask.
unsigned replacement_mode(std::optional<unsigned> old_mode);

}  // namespace runner
