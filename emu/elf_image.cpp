/*
 * Turns an ARM ELF file into loadable bytes and an address-sorted symbol table, and answers
 * lookups by name and by address. load checks the file header, copies the program segments, then
 * gathers and sorts the symbols, so an image it returns has at least one segment but may have no
 * symbols. The lookups scan that table in order, and describe builds on containing. The pointers
 * they return lead into the image's own table, so they must not outlive it.
 */
#include "emu/elf_image.hpp"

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

// A name that __cxa_demangle rejects, such as main, comes back unchanged. The buffer it returns
// comes from malloc, hence std::free as the deleter.
std::string demangle(const std::string& name) {
    int status = 0;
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
        if (c != '(' || depth != 0 || i == 0 || s[i - 1] == ':' || s[i - 1] == ' ') continue;
        if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && s[i + 1] == ')') {
            // Steps onto the ")", so the next "(" has ")" before it and becomes the cut:
            // "A::operator()(int)" gives "A::operator()".
            ++i;  // "operator()" names the function; its parameters follow
            continue;
        }
        cut = i;
        break;
    }
    if (cut != std::string::npos) s.erase(cut);
    return s;
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<ElfImage> ElfImage::load(const std::string& path, std::string& error) {
    // libelf requires this call before its others.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error = "libelf: " + std::string(elf_errmsg(-1));
        return std::nullopt;
    }
    // Declared before elf and so destroyed after it: elf_end runs while the descriptor is still
    // open.
    FileCloser file{::open(path.c_str(), O_RDONLY)};
    if (file.fd < 0) {
        error = "cannot open image " + runner::in_quotes(path) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::unique_ptr<Elf, int (*)(Elf*)> elf(elf_begin(file.fd, ELF_C_READ, nullptr), elf_end);
    auto fail = [&](const std::string& what) {
        error = runner::in_quotes(path) + ": " + what;
        return std::nullopt;
    };
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) return fail("not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf.get(), &eh)) return fail(elf_errmsg(-1));
    // This also makes the casts below lossless: the GElf structs have 64-bit fields, but an
    // ELFCLASS32 file holds 32-bit addresses and sizes.
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_ARM || eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return fail("not a 32-bit little-endian ARM image");

    ElfImage img;
    img.entry_ = static_cast<std::uint32_t>(eh.e_entry);

    std::size_t raw_size = 0;
    const char* raw = elf_rawfile(elf.get(), &raw_size);
    std::size_t nph = 0;
    if (elf_getphdrnum(elf.get(), &nph) != 0) return fail(elf_errmsg(-1));
    for (std::size_t i = 0; i < nph; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) return fail(elf_errmsg(-1));
        // A segment without file bytes, such as one with only .bss, has nothing to copy.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (!raw || ph.p_offset + ph.p_filesz > raw_size) return fail("segment outside the file");
        Segment s;
        // The physical address, not p_vaddr: initialised data typically lies in flash until the
        // start-up code copies it to RAM.
        s.address = static_cast<std::uint32_t>(ph.p_paddr);
        s.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        img.segments_.push_back(std::move(s));
    }
    if (img.segments_.empty()) return fail("no loadable segment");

    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0) continue;
        const std::size_t n = sh.sh_size / sh.sh_entsize;
        for (std::size_t k = 0; k < n; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(k), &sym)) continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            // STT_NOTYPE stays in because symbols defined by a linker script usually have it, and
            // the engine looks up some of those, such as _estack.
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
            if (!name || !*name || name[0] == '$') continue;  // mapping symbols $t, $d
            Symbol s;
            s.name = name;
            s.display = demangle(s.name);
            s.function = type == STT_FUNC;
            // A function at 0x08000abd is stored as 0x08000abc; an object keeps bit 0, as it may
            // really start at an odd address.
            s.address = static_cast<std::uint32_t>(sym.st_value) & (s.function ? ~1u : ~0u);
            s.size = static_cast<std::uint32_t>(sym.st_size);
            img.symbols_.push_back(std::move(s));
        }
    }
    // containing stops at the first symbol above its address, which needs this order. Being
    // stable, the sort keeps symbols of equal address in table order.
    std::stable_sort(img.symbols_.begin(), img.symbols_.end(),
                     [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    return img;
}

// Each pass is weaker than the one before, so an exact raw or demangled name wins over a match on
// the last component. Within the first two passes the lowest address wins.
const Symbol* ElfImage::find(const std::string& name) const {
    for (const auto& s : symbols_)
        if (s.name == name) return &s;
    for (const auto& s : symbols_)
        if (s.display == name) return &s;
    const Symbol* found = nullptr;
    const std::string tail = "::" + name;
    for (const auto& s : symbols_) {
        if (s.display.size() > tail.size() && s.display.ends_with(tail)) {
            // Two names for one address are no conflict; only different addresses make the lookup
            // fail.
            if (found && found->address != s.address) return nullptr;  // ambiguous
            found = &s;
        }
    }
    return found;
}

const Symbol* ElfImage::containing(std::uint32_t addr) const {
    const Symbol* best = nullptr;
    for (const auto& s : symbols_) {
        if (s.address > addr) break;
        if (s.size == 0 || addr >= s.address + s.size) continue;
        // Among overlapping symbols a later one replaces an earlier one, except that an object
        // never displaces a function.
        if (!best || s.function || !best->function) best = &s;
    }
    return best;
}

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
