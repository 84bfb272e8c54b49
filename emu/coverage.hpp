// Which of the image's source lines and functions ran: the code the core
// executed, mapped through the ELF's DWARF line table, written as an lcov
// tracefile. A line counts as hit when any of its instructions ran.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class Coverage {
public:
    // [addr, addr + bytes) ran (flash or its alias at 0; other code is ignored).
    void executed(std::uint32_t addr, std::uint32_t bytes);
    bool ran(std::uint32_t addr) const;
    // Writes the tracefile for the image at elf_path: "" or a one-line error.
    std::string write_lcov(const std::string& elf_path, const std::string& out, const std::string& test_name) const;
    // The tracefile's text, for write_lcov and the tests.
    static std::string lcov_text(const std::string& elf_path, const Coverage& c, const std::string& test_name,
                                 std::string& error);

private:
    bool any_ran(std::uint32_t from, std::uint32_t to) const;  // [from, to)
    std::vector<bool> halfwords_ = std::vector<bool>(128 * 1024 / 2);
};

}  // namespace emu
