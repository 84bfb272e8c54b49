/*
 * Turns the bytes of an ELF file into segments and a symbol list sorted by address, then answers
 * lookups by name and by address. Parsing goes from the file header to the program headers and on
 * to the section headers, and each stage is checked against the file size before its contents are
 * used. The first problem ends it with a one-line error and no image. What is kept is copied out,
 * so an ElfImage does not depend on libelf or the input buffer afterwards. The address lookup
 * relies on the final sort.
 */
#include "emu/elf_image.hpp"

#include "emu/cpu.hpp"
#include "sim/runner/input.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace emu {

namespace {

// Gives the readable name that find() and describe() work with; a name the demangler refuses comes
// back unchanged.
std::string demangle(const std::string& name) {
    int status = 0;
    // __cxa_demangle() returns a malloc'ed string, hence free as the deleter.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                               std::free);
    if (status != 0 || !out) return name;
    std::string s = out.get();
    // Drop the parameter list: "ns::f(int)" -> "ns::f". It is the last
    // bracketed group at depth 0 that follows a name: "(anonymous namespace)::"
    // is not one, and nor are the brackets inside template arguments.
    int depth = 0;  // inside <...> or {...}
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '<' || c == '{') ++depth;
        if (c == '>' || c == '}') --depth;
        // In "ns::(anonymous namespace)::f(int)" the first bracket follows a colon and is passed
        // over; the second follows "f" and becomes the cut.
        if (c != '(' || depth != 0 || i == 0 || s[i - 1] == ':' || s[i - 1] == ' ') continue;
        // In "A::operator()(int)" the bracket at 11 is preceded by "operator", so the scan resumes
        // at 13 and cuts there, leaving "A::operator()".
        if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && s[i + 1] == ')') {
            ++i;  // "operator()" names the function; its parameters follow
            continue;
        }
        cut = i;
        break;
    }
    if (cut != std::string::npos) s.erase(cut);
    return s;
}

// Far more than any image for a 128 KiB flash needs, with its debug information.
constexpr std::size_t max_file_bytes = 64u << 20;
// Also bounds the overlap check in parse(), which compares each segment with those before it: at
// most 256 * 255 / 2 = 32640 pairs.
constexpr std::size_t max_segments = 256;

}  // namespace

std::optional<ElfImage> ElfImage::load(const std::string& path, std::string& error) {
    std::string bytes;
    if (!runner::read_input_file("image", path, max_file_bytes, bytes, error)) return std::nullopt;
    return parse(bytes, path, error);
}

// Every offset and size in the headers is checked against the bytes before
// it is used, in 64-bit arithmetic (the fields are 32 bits wide), and every
// loadable segment must lie in flash: a crafted file is refused, not loaded.
std::optional<ElfImage> ElfImage::parse(const std::string& bytes, const std::string& path, std::string& error) {
    // libelf wants its version agreed on before any other call is made.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error = "libelf: " + std::string(elf_errmsg(-1));
        return std::nullopt;
    }
    auto fail = [&](const std::string& what) {
        error = runner::in_quotes(path) + ": " + what;
        return std::nullopt;
    };
    // Also guarantees that the header copied into raw further down is wholly there.
    if (bytes.size() < sizeof(Elf32_Ehdr)) return fail("not an ELF file");
    // elf_memory() takes a writable buffer; it only reads this one.
    std::vector<char> buf(bytes.begin(), bytes.end());
    // The descriptor refers to buf's memory. It is declared after buf and so destroyed before it;
    // keep that order, and don't resize buf while elf is in use.
    std::unique_ptr<Elf, int (*)(Elf*)> elf(elf_memory(buf.data(), buf.size()), elf_end);
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) return fail("not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf.get(), &eh)) return fail(elf_errmsg(-1));
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_ARM || eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return fail("not a 32-bit little-endian ARM image");
    const std::uint64_t file_size = buf.size();
    // The header tables as the file gives them, before libelf reads them (it
    // takes a table that lies past the end for no table at all).
    Elf32_Ehdr raw;
    // The class and byte order were checked just above, so the bytes do have the Elf32_Ehdr
    // layout.
    std::memcpy(&raw, buf.data(), sizeof raw);
    if (raw.e_phoff != 0 && std::uint64_t{raw.e_phoff} + std::uint64_t{raw.e_phnum} * raw.e_phentsize > file_size)
        return fail("the program headers lie outside the file");
    // A section count too large for e_shnum is stored as 0 there, with the real count in section
    // header 0. At least one header must therefore lie in the file.
    if (raw.e_shoff != 0 &&
        std::uint64_t{raw.e_shoff} + std::uint64_t{std::max<std::uint16_t>(raw.e_shnum, 1)} * raw.e_shentsize > file_size)
        return fail("the section headers lie outside the file");

    ElfImage img;
    img.entry_ = static_cast<std::uint32_t>(eh.e_entry);

    std::size_t nph = 0;
    if (elf_getphdrnum(elf.get(), &nph) != 0) return fail(elf_errmsg(-1));
    if (nph > max_segments) return fail(std::to_string(nph) + " program headers (at most " + std::to_string(max_segments) + ")");
    // Checked again with the count libelf reports, which can differ from e_phnum when extended
    // numbering is used.
    if (nph != 0 && (eh.e_phentsize != sizeof(Elf32_Phdr) ||
                     std::uint64_t{eh.e_phoff} + std::uint64_t{nph} * sizeof(Elf32_Phdr) > file_size))
        return fail("the program headers lie outside the file");
    struct Placed {
        std::size_t index;
        std::uint64_t from, to;  // flash offsets
    };
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < nph; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) return fail(elf_errmsg(-1));
        // A segment with no file bytes, such as zero-initialised data, has nothing to load.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        char where[96];
        std::snprintf(where, sizeof where, "segment %zu (load address 0x%08llx, %llu bytes)", i,
                      static_cast<unsigned long long>(ph.p_paddr), static_cast<unsigned long long>(ph.p_filesz));
        if (std::uint64_t{ph.p_offset} + ph.p_filesz > file_size) return fail(std::string(where) + " lies outside the file");
        // Code and constants, and the initial values of data, are loaded where
        // they live on the chip: in flash (or its alias at 0).
        const std::uint64_t a = ph.p_paddr, end = a + ph.p_filesz;
        // Both address ranges reduce to one flash offset: flash_base + 0x100 and plain 0x100 each
        // give 0x100, so an overlap between the two views is found as well.
        std::uint64_t off = 0;
        if (a >= flash_base && end <= std::uint64_t{flash_base} + flash_size) off = a - flash_base;
        else if (end <= flash_size) off = a;
        else return fail(std::string(where) + " lies outside flash");
        // The ranges are half-open: 0 to 0x100 and 0x100 to 0x200 touch without overlapping.
        for (const Placed& p : placed)
            if (off < p.to && p.from < off + ph.p_filesz)
                return fail(std::string(where) + " overlaps segment " + std::to_string(p.index));
        placed.push_back({i, off, off + ph.p_filesz});
        // The segment keeps the address the file gave, which may be the alias at 0; only the
        // overlap check uses off.
        Segment seg;
        seg.address = static_cast<std::uint32_t>(ph.p_paddr);
        seg.bytes.assign(buf.data() + ph.p_offset, buf.data() + ph.p_offset + ph.p_filesz);
        img.segments_.push_back(std::move(seg));
    }
    if (img.segments_.empty()) return fail("no loadable segment");

    std::size_t nsh = 0, shstr = 0;
    if (elf_getshdrnum(elf.get(), &nsh) != 0) return fail(elf_errmsg(-1));
    if (nsh != 0 && (eh.e_shentsize != sizeof(Elf32_Shdr) ||
                     std::uint64_t{eh.e_shoff} + std::uint64_t{nsh} * sizeof(Elf32_Shdr) > file_size))
        return fail("the section headers lie outside the file");
    if (nsh != 0 && elf_getshdrstrndx(elf.get(), &shstr) != 0) return fail(elf_errmsg(-1));
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) return fail(elf_errmsg(-1));
        // A NOBITS section takes no room in the file, so its offset and size say nothing about the
        // file's bounds.
        if (sh.sh_type != SHT_NOBITS && std::uint64_t{sh.sh_offset} + sh.sh_size > file_size)
            return fail("section " + std::to_string(elf_ndxscn(scn)) + " lies outside the file");
        if (sh.sh_type != SHT_SYMTAB) continue;
        // sh_link is the index of the string table that the symbol names are read from below; 0 is
        // the reserved null section.
        if (sh.sh_entsize != sizeof(Elf32_Sym) || sh.sh_link == 0 || sh.sh_link >= nsh)
            return fail("symbol table " + std::to_string(elf_ndxscn(scn)) + " is malformed");
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data) continue;
        const std::size_t n = data->d_size / sizeof(Elf32_Sym);
        for (std::size_t k = 0; k < n; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(k), &sym)) continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            // Untyped symbols are kept because names set by a linker script usually have no type,
            // and the engine looks up such names (_estack, _Min_Stack_Size).
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
            if (!name || !*name || name[0] == '$') continue;  // mapping symbols $t, $d
            Symbol s;
            s.name = name;
            s.display = demangle(s.name);
            s.function = type == STT_FUNC;
            // Bit 0 of a function's value marks Thumb code: 0x08000101 is stored as 0x08000100.
            // Other symbols keep their value, since an object may start at an odd address.
            s.address = static_cast<std::uint32_t>(sym.st_value) & (s.function ? ~1u : ~0u);
            s.size = static_cast<std::uint32_t>(sym.st_size);
            img.symbols_.push_back(std::move(s));
        }
    }
    // containing() stops at the first symbol above its address and depends on this order. A stable
    // sort keeps symbols that share an address in table order, which decides which of them the
    // lookups return.
    std::stable_sort(img.symbols_.begin(), img.symbols_.end(),
                     [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    return img;
}

// Goes from strict to loose: raw name, then display name, then last components. An exact match is
// thus preferred to a partial one, and within each of the first two passes the lowest address
// wins.
const Symbol* ElfImage::find(const std::string& name) const {
    for (const auto& s : symbols_)
        if (s.name == name) return &s;
    for (const auto& s : symbols_)
        if (s.display == name) return &s;
    // For "f" the tail is "::f", which "ns::f" ends with and "ns::gf" does not. If "a::f" and
    // "b::f" have different addresses the result is null; aliases at one address are no conflict.
    const Symbol* found = nullptr;
    const std::string tail = "::" + name;
    for (const auto& s : symbols_) {
        if (s.display.size() > tail.size() && s.display.ends_with(tail)) {
            if (found && found->address != s.address) return nullptr;  // ambiguous
            found = &s;
        }
    }
    return found;
}

// When several symbols cover addr, a function is preferred to anything else, and among equals the
// later one in the list wins, so an inner symbol beats the one around it. Returns null when none
// covers addr.
const Symbol* ElfImage::containing(std::uint32_t addr) const {
    const Symbol* best = nullptr;
    for (const auto& s : symbols_) {
        if (s.address > addr) break;
        // A symbol of size 0 covers nothing, not even its own address, which keeps bare labels out
        // of describe().
        if (s.size == 0 || addr >= s.address + s.size) continue;
        if (!best || s.function || !best->function) best = &s;
    }
    return best;
}

// With a symbol at 0x08000aa0, address 0x08000abc gets "+0x1c"; at the symbol's first byte the
// offset is left out.
std::string ElfImage::describe(std::uint32_t addr) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08x", addr);
    std::string out = buf;
    if (const Symbol* s = containing(addr)) {
        out += " (" + s->display;
        if (addr != s->address) {
            std::snprintf(buf, sizeof buf, "+0x%x", addr - s->address);
            out += buf;
        }
        out += ")";
    }
    return out;
}

}  // namespace emu
