/*
 * Keeps one bit for each halfword of flash and turns those bits into per-line and per-function
 * hits. The run sets bits through executed; ran and any_ran read them back, and offset_of brings
 * both flash addresses and their alias at 0 to the same index. lcov_text walks the ELF's
 * compilation units, gathers lines and functions by normalized source path, and prints the text
 * only after the walk, so that units sharing a source file are merged. write_lcov puts that text
 * in a file.
 */
#include "emu/coverage.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "sim/runner/outputs.hpp"

namespace emu {
namespace {

constexpr std::uint32_t flash_base = 0x08000000;
constexpr std::uint32_t flash_bytes = 128 * 1024;

// Flash offset of a code address, or flash_bytes when it lies elsewhere.
std::uint32_t offset_of(std::uint32_t addr) {
    // Unsigned subtraction tests both ends at once: an address below the base wraps to a huge
    // value and fails. 0x08000100 gives 0x100 here, and the alias address 0x100 gives 0x100 on the
    // next line.
    if (addr - flash_base < flash_bytes) return addr - flash_base;
    if (addr < flash_bytes) return addr;
    return flash_bytes;
}

// a/b/../c as a/c, a/./b as a/b: the same file under one name.
std::string normal(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    const bool absolute = !path.empty() && path[0] == '/';
    // The bound is inclusive so that a path ending in a slash, or an empty one, ends with an empty
    // part, which is dropped.
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(from, slash - from);
        if (part == "..") {
            // A relative path keeps the leading ".." it cannot resolve, while an absolute one
            // drops it at the root: "../a" stays, "/../a" becomes "/a".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        from = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

struct Function {
    std::string name;
    unsigned line = 0;
    bool hit = false;
};

// Ordered maps, so the tracefile lists lines by number and functions by name.
struct SourceFile {
    std::map<unsigned, bool> lines;  // line, hit
    std::map<std::string, Function> functions;
};

}  // namespace

// The range is clipped at the end of flash and an odd start is rounded down. Six bytes from
// 0x08000100 set halfwords 0x80 to 0x82.
void Coverage::executed(std::uint32_t addr, std::uint32_t bytes) {
    const std::uint32_t off = offset_of(addr);
    if (off >= flash_bytes) return;
    const std::uint32_t end = std::min<std::uint32_t>(flash_bytes, off + bytes);
    for (std::uint32_t a = off & ~1u; a < end; a += 2) halfwords_[a >> 1] = true;
}

bool Coverage::ran(std::uint32_t addr) const {
    const std::uint32_t off = offset_of(addr);
    return off < flash_bytes && halfwords_[off >> 1];
}

// Only from is mapped; the end follows from the length, so an empty or reversed range is false.
bool Coverage::any_ran(std::uint32_t from, std::uint32_t to) const {
    const std::uint32_t a = offset_of(from);
    if (a >= flash_bytes || to <= from) return false;
    const std::uint32_t end = std::min<std::uint32_t>(flash_bytes, a + (to - from));
    for (std::uint32_t x = a & ~1u; x < end; x += 2)
        if (halfwords_[x >> 1]) return true;
    return false;
}

// On failure error is set and the text is empty. On success error is left as it was, so the caller
// must pass it in empty.
std::string Coverage::lcov_text(const std::string& elf_path, const Coverage& c, const std::string& test_name,
                                std::string& error) {
    const int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "--coverage: cannot read " + elf_path + ": " + std::strerror(errno);
        return {};
    }
    Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
    if (!dw) {
        ::close(fd);
        error = "--coverage: " + elf_path + " has no line table (" + dwarf_errmsg(-1) + "); build it with -g";
        return {};
    }
    std::map<std::string, SourceFile> files;
    struct Walk {
        const Coverage* cov;
        std::map<std::string, SourceFile>* files;
        std::function<std::string(const char*)> full;
    } walk{&c, &files, {}};
    Dwarf_Off off = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dw, off + header, &cu)) {
            Dwarf_Lines* lines = nullptr;
            std::size_t n = 0;
            // Names relative to the folder the unit was compiled in.
            Dwarf_Attribute dir_attr;
            const char* comp_dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &dir_attr));
            auto full = [&](const char* name) {
                std::string p = name;
                if (!p.empty() && p[0] != '/' && comp_dir) p = std::string(comp_dir) + "/" + p;
                return normal(p);
            };
            if (dwarf_getsrclines(&cu, &lines, &n) == 0) {
                // Each row holds the instructions from its address to the next row's.
                // A line with no instruction of its own is none of lcov's.
                for (std::size_t i = 0; i < n; ++i) {
                    Dwarf_Line* l = dwarf_onesrcline(lines, i);
                    bool end = false;
                    dwarf_lineendsequence(l, &end);
                    int line = 0;
                    dwarf_lineno(l, &line);
                    const char* src = dwarf_linesrc(l, nullptr, nullptr);
                    if (end || line <= 0 || !src) continue;
                    // Rows at one address (a statement that starts where another
                    // does, inlined code) all hold the instructions up to the next
                    // address of the sequence.
                    Dwarf_Addr a = 0, b = 0;
                    dwarf_lineaddr(l, &a);
                    // With rows at 0x100, 0x100 and 0x104, both of the first two get b = 0x104.
                    for (std::size_t k = i + 1; k < n && b <= a; ++k) {
                        dwarf_lineaddr(dwarf_onesrcline(lines, k), &b);
                        bool last = false;
                        dwarf_lineendsequence(dwarf_onesrcline(lines, k), &last);
                        // The end row's address is already in b, and it bounds the last row; going
                        // further would take an address from an unrelated sequence.
                        if (last) break;
                    }
                    if (b <= a) continue;
                    // The lookup creates the entry as not hit, so a line whose code never ran is
                    // still listed, with 0. A hit from one row or unit is never cleared by
                    // another.
                    bool& hit = files[full(src)].lines[static_cast<unsigned>(line)];
                    hit = hit || c.any_ran(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
                }
            }
            // full refers to this unit's comp_dir, so it must be replaced before each unit's
            // functions are walked. The callback is a plain function pointer and can capture
            // nothing, hence Walk.
            walk.full = full;
            dwarf_getfuncs(
                &cu,
                [](Dwarf_Die* die, void* arg) -> int {
                    auto* w = static_cast<Walk*>(arg);
                    Dwarf_Addr low = 0;
                    if (dwarf_lowpc(die, &low) != 0) return DWARF_CB_OK;  // inlined only, or not emitted
                    Dwarf_Attribute attr;
                    // The linkage name keeps overloads apart in the map; a function without one,
                    // as in C, goes by its plain name.
                    const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attr));
                    if (!name) name = dwarf_diename(die);
                    const char* file = dwarf_decl_file(die);
                    int line = 0;
                    if (!name || !file || dwarf_decl_line(die, &line) != 0) return DWARF_CB_OK;
                    Function& f = (*w->files)[w->full(file)].functions[name];
                    f.name = name;
                    f.line = static_cast<unsigned>(line);
                    // A function counts as hit when its first instruction ran, in whichever unit's
                    // copy.
                    f.hit = f.hit || w->cov->ran(static_cast<std::uint32_t>(low));
                    return DWARF_CB_OK;
                },
                &walk, 0);
        }
        off = next;
    }
    // The strings libdw returned belong to dw; files holds its own copies, so the text can be
    // built after this.
    dwarf_end(dw);
    ::close(fd);

    std::string t = "TN:" + test_name + "\n";
    for (const auto& [path, f] : files) {
        // A file known only by its function declarations has no lines to report and gets no
        // record.
        if (f.lines.empty()) continue;
        t += "SF:" + path + "\n";
        std::size_t fh = 0;
        for (const auto& [name, fn] : f.functions) t += "FN:" + std::to_string(fn.line) + "," + name + "\n";
        for (const auto& [name, fn] : f.functions) {
            // Only whether code ran is kept, not how often, so the counts here and in DA are 0 or
            // 1.
            t += "FNDA:" + std::string(fn.hit ? "1" : "0") + "," + name + "\n";
            fh += fn.hit;
        }
        t += "FNF:" + std::to_string(f.functions.size()) + "\nFNH:" + std::to_string(fh) + "\n";
        std::size_t lh = 0;
        for (const auto& [line, hit] : f.lines) {
            t += "DA:" + std::to_string(line) + "," + (hit ? "1" : "0") + "\n";
            lh += hit;
        }
        t += "LF:" + std::to_string(f.lines.size()) + "\nLH:" + std::to_string(lh) + "\nend_of_record\n";
    }
    return t;
}

std::string Coverage::write_lcov(const std::string& elf_path, const std::string& out, const std::string& test_name) const {
    std::string error;
    const std::string text = lcov_text(elf_path, *this, test_name, error);
    // On an error the output file is not touched.
    if (!error.empty()) return error;
    return runner::write_file_atomically(out, text.data(), text.size());
}

}  // namespace emu
