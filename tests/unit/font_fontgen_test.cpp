// tools/fontgen: regenerates display/lcdfont.cpp byte for byte, converts PSF
// fonts (bit order, padding, unicode table) and reports bad input in one line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_process.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Runs the built fontgen as a child process and judges it by exit status, stdout, stderr and the
// file it writes. The Fontgen fixture supplies a temporary directory; run() sends both streams
// there and reads them back. One test compares output from installed fonts with the committed
// source, while two others let write_psf() fill the directory with synthetic fonts and check the
// converted tables or the error text. Where needed fonts are not installed, a test or case is
// skipped rather than failed.
const std::string kFontgen = WAVEGEN_BINARY_DIR "/fontgen";
const std::string kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const std::string kPsfDir = "/usr/share/consolefonts";
const std::array<const char*, 4> kPsfFiles{"Uni2-Terminus12x6.psf.gz", "Uni2-Terminus16.psf.gz",
                                           "Uni2-Terminus24x12.psf.gz", "Uni2-Terminus32x16.psf.gz"};

// A file that cannot be opened comes back as an empty string, not as an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

class Fontgen : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kFontgen.c_str(), X_OK) != 0) GTEST_SKIP() << kFontgen << " not built";
    }
    static bool real_fonts() {
        if (!fs::exists(kCjk)) return false;
        for (const char* f : kPsfFiles)
            if (!fs::exists(kPsfDir + "/" + f)) return false;
        return true;
    }
    Result run(const std::string& args) {
        const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
        // args reaches the shell unquoted, so spaces separate arguments and a path containing one
        // would be split. The next run overwrites both output files, so their text is copied into
        // the Result.
        const int rc = std::system((kFontgen + " " + args + " >" + out + " 2>" + err).c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
    }
    // Must stay above dir_, whose initializer reads tmp_.path(): members are built in declaration
    // order.
    const testing_support::TempDir tmp_;
    const fs::path dir_{tmp_.path()};
};

TEST_F(Fontgen, RegeneratesTheCommittedTablesByteForByte) {
    if (!real_fonts()) GTEST_SKIP() << "font files not installed";
    const std::string committed = slurp(WAVEGEN_SOURCE_DIR "/display/lcdfont.cpp");
    ASSERT_FALSE(committed.empty());

    const fs::path file = dir_ / "lcdfont.cpp";
    const Result to_file = run(file.string());
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_TRUE(slurp(file) == committed) << "display/lcdfont.cpp is stale: run tools/fontgen/regen.sh";

    const Result to_stdout = run("");
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_TRUE(to_stdout.out == committed);
}

TEST_F(Fontgen, MissingFontFileFailsWithOneLineNamingIt) {
    struct Case {
        std::string args;
        std::string missing;
    };
    const std::vector<Case> cases{
        {"--psf-dir /nonexistent/consolefonts", "/nonexistent/consolefonts/Uni2-Terminus12x6.psf.gz"},
        {"--psf-dir " + kPsfDir + " --cjk /nonexistent/cjk.ttc", "/nonexistent/cjk.ttc"},
    };
    for (const Case& c : cases) {
        // The second case expects the CJK file to be the one named, which needs real console
        // fonts, so it is left out when the first of them is missing.
        if (c.missing == "/nonexistent/cjk.ttc" && !fs::exists(kPsfDir + "/" + kPsfFiles[0])) continue;
        const fs::path file = dir_ / "out.cpp";
        const Result r = run(c.args + " " + file.string());
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.err.find(c.missing), std::string::npos) << r.err;
        // An empty string must stop here: size() - 1 would wrap to npos, which is also what find()
        // returns for no newline, and the next check would pass.
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_FALSE(fs::exists(file)) << "no output on failure";
    }
}

// Synthetic PSF fonts: 256 glyphs with a known pattern in every byte, padding
// bits set, and a unicode table mapping each code to its own glyph.
struct PsfShape {
    const char* file;
    int w, h;
    bool psf1;
};
const std::array<PsfShape, 4> kSpecs{{
    {"Uni2-Terminus12x6.psf.gz", 6, 12, false},
    {"Uni2-Terminus16.psf.gz", 8, 16, true},
    {"Uni2-Terminus24x12.psf.gz", 12, 24, false},
    {"Uni2-Terminus32x16.psf.gz", 16, 32, false},
}};

// Glyph 0x20 stays blank because fontgen rejects an inked space. The others vary with glyph, row
// and byte, so a mix-up shows: glyph 0x41, row 1, byte 0 gives 455 + 13 + 0 + 1 = 469, stored as
// 0xD5.
std::uint8_t raw_byte(int glyph, int row, int b) {
    if (glyph == 0x20) return 0;
    return static_cast<std::uint8_t>(glyph * 7 + row * 13 + b * 29 + 1);
}

struct FontEdit {
    // Changes the width in the PSF2 header alone; the row bytes still follow the real width, and a
    // PSF1 font ignores it.
    int width_delta = 0;
    bool no_table = false;
    bool swap_a_b = false;  // unicode table maps 'A' to glyph 0x42 and 'B' to 0x41
    bool inked_space = false;
};

void put32(Bytes& d, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// gzread reads an uncompressed file as it is, so the fixture needs no zlib.
void write_psf(const fs::path& path, const PsfShape& s, const FontEdit& e) {
    const int rb = (s.w + 7) / 8;
    Bytes d;
    if (s.psf1) {
        d = {0x36, 0x04, static_cast<std::uint8_t>(e.no_table ? 0 : 2), static_cast<std::uint8_t>(s.h)};
    } else {
        d = {0x72, 0xB5, 0x4A, 0x86};
        put32(d, 0);
        put32(d, 32);
        put32(d, e.no_table ? 0 : 1);
        put32(d, 256);
        put32(d, static_cast<std::uint32_t>(rb * s.h));
        put32(d, static_cast<std::uint32_t>(s.h));
        put32(d, static_cast<std::uint32_t>(s.w + e.width_delta));
    }
    // An inked space gets 0x40 in row 3, the second pixel from the left. That lies inside even the
    // 6-pixel cell, so it counts as ink and not as padding.
    for (int g = 0; g < 256; ++g)
        for (int r = 0; r < s.h; ++r)
            for (int b = 0; b < rb; ++b) d.push_back(e.inked_space && g == 0x20 && r == 3 ? 0x40 : raw_byte(g, r, b));
    if (!e.no_table)
        for (int g = 0; g < 256; ++g) {
            int cp = g;
            if (e.swap_a_b && g == 0x41) cp = 0x42;
            else if (e.swap_a_b && g == 0x42) cp = 0x41;
            // PSF1 entries are 16-bit little-endian, a code point and then 0xFFFF. PSF2 entries
            // end in a single 0xFF, written even for a glyph without a code so that later entries
            // keep their index.
            if (s.psf1) {
                d.push_back(static_cast<std::uint8_t>(cp));
                d.push_back(0);
                d.push_back(0xFF);
                d.push_back(0xFF);
            } else {
                // Code points below 0x80 are one UTF-8 byte; glyphs 0x80..0xFF get none.
                if (cp < 0x80) d.push_back(static_cast<std::uint8_t>(cp));
                d.push_back(0xFF);
            }
        }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // fontgen opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

// The bytes of one table in generated source: the hex literals between its
// opening brace and the closing "};", comments left out.
Bytes table_bytes(const std::string& src, const std::string& name) {
    // The leading space and the bracket keep a longer name that merely contains this one from
    // matching.
    const std::size_t at = src.find(" " + name + "[");
    if (at == std::string::npos) return {};
    const std::size_t open = src.find("= {", at);
    const std::size_t close = src.find("\n};", open);
    std::istringstream body(src.substr(open + 3, close - open - 3));
    Bytes out;
    for (std::string line; std::getline(body, line);) {
        line = line.substr(0, line.find("//"));
        // A step of 4 passes 0x and two digits, so the literals must have exactly that form.
        for (std::size_t p = line.find("0x"); p != std::string::npos; p = line.find("0x", p + 4))
            out.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(p + 2, 2), nullptr, 16)));
    }
    return out;
}

// Bit i moves to bit 7 - i: 0xD5 (11010101) becomes 0xAB (10101011).
std::uint8_t mirrored(std::uint8_t v) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1 << i)) r = static_cast<std::uint8_t>(r | (0x80 >> i));
    return r;
}

TEST_F(Fontgen, ConvertsPsfRowsToLeftmostPixelInBitZeroWithPaddingCleared) {
    if (!fs::exists(kCjk)) GTEST_SKIP() << kCjk << " not installed";
    for (const PsfShape& s : kSpecs) write_psf(dir_ / s.file, s, {});
    const Result r = run("--psf-dir " + dir_.string());
    ASSERT_EQ(r.status, 0) << r.err;

    const std::array<const char*, 4> names{"ascii_1206", "ascii_1608", "ascii_2412", "ascii_3216"};
    for (std::size_t t = 0; t < kSpecs.size(); ++t) {
        const PsfShape& s = kSpecs[t];
        const int rb = (s.w + 7) / 8;
        Bytes expected;
        for (int c = 0x20; c <= 0x7E; ++c)
            for (int row = 0; row < s.h; ++row)
                for (int b = 0; b < rb; ++b) {
                    // Pixels of this byte that lie inside the cell: 6 for the 6-wide font, 8 and
                    // then 4 for the 12-wide one. After mirroring they are the low bits, so 0xD5
                    // in the first font becomes 0xAB, and & 0x3F leaves 0x2B.
                    const int used = std::min(8, s.w - 8 * b);
                    expected.push_back(static_cast<std::uint8_t>(mirrored(raw_byte(c, row, b)) & ((1 << used) - 1)));
                }
        EXPECT_TRUE(table_bytes(r.out, names[t]) == expected) << names[t];
    }
}

TEST_F(Fontgen, RejectsPsfFontsThatBreakTheTableLayout) {
    if (!fs::exists(kCjk)) GTEST_SKIP() << kCjk << " not installed";
    struct Case {
        const char* what;
        FontEdit edit;
        std::size_t font;  // which of the four files is edited
        const char* message;
    };
    // The font index also picks the format: file 1 is PSF1, the rest are PSF2. The width edit
    // needs a PSF2 file, and 6 + 1 gives the 7x12 in the expected message.
    const std::vector<Case> cases{
        {"wrong cell width", {.width_delta = 1}, 0, "cell 7x12"},
        {"no unicode table", {.no_table = true}, 2, "no unicode table"},
        {"code mapped to another glyph (PSF2)", {.swap_a_b = true}, 3, "maps to glyph"},
        {"code mapped to another glyph (PSF1)", {.swap_a_b = true}, 1, "maps to glyph"},
        {"space not blank", {.inked_space = true}, 0, "space"},
    };
    for (const Case& c : cases) {
        // All four files are rewritten for each case, so the damage from the previous case is gone
        // and a single font is wrong.
        for (std::size_t i = 0; i < kSpecs.size(); ++i) write_psf(dir_ / kSpecs[i].file, kSpecs[i], i == c.font ? c.edit : FontEdit{});
        const Result r = run("--psf-dir " + dir_.string());
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(kSpecs[c.font].file), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.what;
    }
}

}  // namespace
