// The firmware image as the emulator needs it: the bytes of its loadable
// segments at their load (physical) addresses, and its symbol table.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct Segment {
    std::uint32_t address;  // physical (load) address
    std::vector<std::uint8_t> bytes;
};

struct Symbol {
    std::string name;       // as in the symbol table (C++ names mangled)
    std::string display;    // demangled, without the parameter list
    std::uint32_t address;  // thumb bit cleared for functions
    std::uint32_t size;
    bool function;
};

class ElfImage {
public:
    // Reads an ARM ELF file; on failure returns nullopt and sets error to one
    // line (a file that is not regular, too large, or whose headers point
    // outside it or load anything outside flash is refused).
    static std::optional<ElfImage> load(const std::string& path, std::string& error);
    // The same for the bytes of a file; `name` is what messages call it.
    static std::optional<ElfImage> parse(const std::string& bytes, const std::string& name, std::string& error);

    const std::vector<Segment>& segments() const { return segments_; }
    std::uint32_t entry() const { return entry_; }

    // By raw name, or by demangled name without parameters (also "ns::name"
    // matched by its last component when that is unique).
    const Symbol* find(const std::string& name) const;
    // The function (or object) containing addr.
    const Symbol* containing(std::uint32_t addr) const;
    // "0x08000abc (Set_Period+0x1c)", or just the address when no symbol covers it.
    std::string describe(std::uint32_t addr) const;

private:
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;         // sorted by address
    std::uint32_t entry_ = 0;
};

}  // namespace emu
