// fontgen: writes display/lcdfont.cpp, the firmware's glyph tables, from
// Debian font files: Terminus console fonts (PSF, gzipped) for ASCII and
// Noto Sans CJK SC (FreeType) for the Chinese glyphs.
//
// Usage: fontgen [--psf-dir DIR] [--cjk FILE] [OUTPUT]
// Without OUTPUT the source goes to stdout. Exit status 1 on any error,
// with a one-line message on stderr.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr char kDefaultPsfDir[] = "/usr/share/consolefonts";
constexpr char kDefaultCjk[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr int kCjkFace = 2;  // SC in the collection
constexpr char kCjkFamily[] = "Noto Sans CJK SC";

constexpr int kFirst = 0x20;
constexpr int kLast = 0x7E;
constexpr int kGlyphs = kLast - kFirst + 1;

struct AsciiFont {
    const char* table;
    const char* file;
    int width;
    int height;
};
constexpr std::array<AsciiFont, 4> kAscii{{
    {"ascii_1206", "Uni2-Terminus12x6.psf.gz", 6, 12},
    {"ascii_1608", "Uni2-Terminus16.psf.gz", 8, 16},
    {"ascii_2412", "Uni2-Terminus24x12.psf.gz", 12, 24},
    {"ascii_3216", "Uni2-Terminus32x16.psf.gz", 16, 32},
}};

struct Hanzi {
    const char* utf8;
    char32_t unicode;
    std::uint8_t gb[2];
};
// The order of tfont32.
constexpr std::array<Hanzi, 26> kHanzi{{
    {"任", 0x4EFB, {0xC8, 0xCE}}, {"意", 0x610F, {0xD2, 0xE2}}, {"波", 0x6CE2, {0xB2, 0xA8}},
    {"形", 0x5F62, {0xD0, 0xCE}}, {"三", 0x4E09, {0xC8, 0xFD}}, {"角", 0x89D2, {0xBD, 0xC7}},
    {"矩", 0x77E9, {0xBE, 0xD8}}, {"方", 0x65B9, {0xB7, 0xBD}}, {"锯", 0x952F, {0xBE, 0xE2}},
    {"齿", 0x9F7F, {0xB3, 0xDD}}, {"频", 0x9891, {0xC6, 0xB5}}, {"率", 0x7387, {0xC2, 0xCA}},
    {"精", 0x7CBE, {0xBE, 0xAB}}, {"度", 0x5EA6, {0xB6, 0xC8}}, {"最", 0x6700, {0xD7, 0xEE}},
    {"大", 0x5927, {0xB4, 0xF3}}, {"值", 0x503C, {0xD6, 0xB5}}, {"小", 0x5C0F, {0xD0, 0xA1}},
    {"占", 0x5360, {0xD5, 0xBC}}, {"空", 0x7A7A, {0xBF, 0xD5}}, {"比", 0x6BD4, {0xB1, 0xC8}},
    {"高", 0x9AD8, {0xB8, 0xDF}}, {"中", 0x4E2D, {0xD6, 0xD0}}, {"低", 0x4F4E, {0xB5, 0xCD}},
    {"正", 0x6B63, {0xD5, 0xFD}}, {"弦", 0x5F26, {0xCF, 0xD2}},
}};
constexpr std::size_t kZhong = 22;  // 中

struct CjkTable {
    const char* table;
    const char* type;
    int size;
    bool all;  // all 26 characters, or 中 alone
};
constexpr std::array<CjkTable, 4> kCjk{{
    {"tfont12", "GbGlyph12", 12, false},
    {"tfont16", "GbGlyph16", 16, false},
    {"tfont24", "GbGlyph24", 24, false},
    {"tfont32", "GbGlyph32", 32, true},
}};

std::uint8_t reverse_bits(std::uint8_t b) {
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

// Mask of the bits of byte `col_byte` of a row that lie inside a cell of width w
// (bit 0 the leftmost pixel).
std::uint8_t row_mask(int w, int col_byte) {
    const int left = w - col_byte * 8;
    if (left >= 8) return 0xFF;
    return static_cast<std::uint8_t>((1u << left) - 1u);
}

Bytes read_gzip(const std::string& path) {
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        throw Error("cannot open font file " + path);
    }
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) throw Error("cannot open font file " + path);
    Bytes data;
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
        const int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) {
            gzclose(gz);
            throw Error("cannot decompress font file " + path);
        }
        if (n == 0) break;
        data.insert(data.end(), buf.begin(), buf.begin() + n);
    }
    gzclose(gz);
    return data;
}

std::uint32_t le32(const Bytes& d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
           static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

struct Psf {
    int width = 0;
    int height = 0;
    std::size_t glyph_bytes = 0;
    std::size_t count = 0;
    std::size_t glyph_offset = 0;
    std::map<char32_t, std::size_t> index;  // code point -> glyph, first mapping wins
    bool has_table = false;
};

// One UTF-8 sequence from a PSF2 unicode table; advances `at`.
char32_t utf8_next(const Bytes& d, std::size_t& at, std::size_t end, const std::string& path) {
    const std::uint8_t b = d[at++];
    int extra = 0;
    char32_t cp = 0;
    if (b < 0x80) return b;
    if ((b & 0xE0) == 0xC0) { extra = 1; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { extra = 2; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { extra = 3; cp = b & 0x07; }
    else throw Error("bad UTF-8 in the unicode table of " + path);
    for (int i = 0; i < extra; ++i) {
        if (at >= end || (d[at] & 0xC0) != 0x80) throw Error("bad UTF-8 in the unicode table of " + path);
        cp = cp << 6 | (d[at++] & 0x3F);
    }
    return cp;
}

Psf parse_psf(const Bytes& d, const std::string& path) {
    Psf p;
    std::size_t table_at = 0;
    bool psf2 = false;
    if (d.size() >= 32 && d[0] == 0x72 && d[1] == 0xB5 && d[2] == 0x4A && d[3] == 0x86) {
        psf2 = true;
        const std::uint32_t header = le32(d, 8);
        const std::uint32_t flags = le32(d, 12);
        p.count = le32(d, 16);
        p.glyph_bytes = le32(d, 20);
        p.height = static_cast<int>(le32(d, 24));
        p.width = static_cast<int>(le32(d, 28));
        p.glyph_offset = header;
        p.has_table = (flags & 1u) != 0;
    } else if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04) {
        const std::uint8_t mode = d[2];
        p.count = (mode & 0x01) ? 512 : 256;
        p.glyph_bytes = d[3];
        p.height = d[3];
        p.width = 8;
        p.glyph_offset = 4;
        p.has_table = (mode & 0x06) != 0;
    } else {
        throw Error("not a PSF font: " + path);
    }
    const std::size_t row_bytes = static_cast<std::size_t>((p.width + 7) / 8);
    if (p.width <= 0 || p.height <= 0 || p.glyph_bytes != row_bytes * static_cast<std::size_t>(p.height))
        throw Error("inconsistent PSF header in " + path);
    table_at = p.glyph_offset + p.count * p.glyph_bytes;
    if (table_at > d.size()) throw Error("truncated PSF font: " + path);
    if (!p.has_table) return p;

    // Unicode table: per glyph, code points, then optional sequences, then a terminator.
    std::size_t at = table_at;
    for (std::size_t g = 0; g < p.count; ++g) {
        bool in_sequence = false;
        for (;;) {
            if (psf2) {
                if (at >= d.size()) throw Error("truncated unicode table in " + path);
                const std::uint8_t b = d[at];
                if (b == 0xFF) { ++at; break; }
                if (b == 0xFE) { ++at; in_sequence = true; continue; }
                const char32_t cp = utf8_next(d, at, d.size(), path);
                if (!in_sequence) p.index.emplace(cp, g);
            } else {
                if (at + 2 > d.size()) throw Error("truncated unicode table in " + path);
                const char32_t u = static_cast<char32_t>(d[at] | d[at + 1] << 8);
                at += 2;
                if (u == 0xFFFF) break;
                if (u == 0xFFFE) { in_sequence = true; continue; }
                if (!in_sequence) p.index.emplace(u, g);
            }
        }
    }
    return p;
}

Bytes ascii_table(const AsciiFont& font, const std::string& dir) {
    const std::string path = dir + "/" + font.file;
    const Bytes d = read_gzip(path);
    const Psf p = parse_psf(d, path);
    if (p.width != font.width || p.height != font.height)
        throw Error(path + ": cell " + std::to_string(p.width) + "x" + std::to_string(p.height) + ", expected " +
                    std::to_string(font.width) + "x" + std::to_string(font.height));
    if (!p.has_table) throw Error(path + " has no unicode table");

    const int row_bytes = (font.width + 7) / 8;
    Bytes out;
    for (int c = kFirst; c <= kLast; ++c) {
        const auto it = p.index.find(static_cast<char32_t>(c));
        if (it == p.index.end()) throw Error(path + ": no glyph for character " + std::to_string(c));
        if (it->second != static_cast<std::size_t>(c))
            throw Error(path + ": character " + std::to_string(c) + " maps to glyph " + std::to_string(it->second));
        const std::size_t base = p.glyph_offset + it->second * p.glyph_bytes;
        for (int r = 0; r < font.height; ++r)
            for (int b = 0; b < row_bytes; ++b) {
                const std::uint8_t raw = d[base + static_cast<std::size_t>(r * row_bytes + b)];
                out.push_back(reverse_bits(raw) & row_mask(font.width, b));
            }
    }
    const std::size_t glyph = static_cast<std::size_t>(row_bytes * font.height);
    if (std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(glyph), [](std::uint8_t v) { return v != 0; }))
        throw Error(path + ": the space glyph is not blank");
    return out;
}

// Checks the GB2312 codes of the table against the C library's converter.
void check_gb2312() {
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return;  // no converter: nothing to check against
    for (const Hanzi& h : kHanzi) {
        std::string in = h.utf8;
        char out[8] = {};
        char* ip = in.data();
        char* op = out;
        std::size_t il = in.size();
        std::size_t ol = sizeof out;
        const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) && op - out == 2 &&
                        static_cast<std::uint8_t>(out[0]) == h.gb[0] && static_cast<std::uint8_t>(out[1]) == h.gb[1];
        if (!ok) {
            iconv_close(cd);
            throw Error(std::string("GB2312 code of ") + h.utf8 + " does not match the converter");
        }
    }
    iconv_close(cd);
}

struct Ink {
    int left = 0;  // pen-relative column of the bitmap's first column
    int top = 0;   // pen-relative row of the bitmap's first row (down positive)
    int width = 0;
    int rows = 0;
    std::vector<bool> on;
};

class Cjk {
public:
    explicit Cjk(const std::string& path) {
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            std::fclose(f);
        } else {
            throw Error("cannot open font file " + path);
        }
        if (FT_Init_FreeType(&lib_) != 0) throw Error("FreeType initialisation failed");
        if (FT_New_Face(lib_, path.c_str(), kCjkFace, &face_) != 0) {
            FT_Done_FreeType(lib_);
            throw Error("FreeType cannot load face " + std::to_string(kCjkFace) + " of " + path);
        }
        if (face_->family_name == nullptr || std::string(face_->family_name) != kCjkFamily) {
            const std::string got = face_->family_name ? face_->family_name : "?";
            FT_Done_Face(face_);
            FT_Done_FreeType(lib_);
            throw Error("face " + std::to_string(kCjkFace) + " of " + path + " is '" + got + "', expected '" +
                        kCjkFamily + "'");
        }
    }
    ~Cjk() {
        FT_Done_Face(face_);
        FT_Done_FreeType(lib_);
    }
    Cjk(const Cjk&) = delete;
    Cjk& operator=(const Cjk&) = delete;

    std::string version() const {
        FT_Int a = 0, b = 0, c = 0;
        FT_Library_Version(lib_, &a, &b, &c);
        return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    }

    Ink render(char32_t cp, int size) {
        if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(size)) != 0)
            throw Error("FreeType cannot set size " + std::to_string(size));
        const FT_UInt gi = FT_Get_Char_Index(face_, cp);
        if (gi == 0) throw Error("the CJK font has no glyph for U+" + hex(cp));
        if (FT_Load_Glyph(face_, gi, FT_LOAD_FORCE_AUTOHINT | FT_LOAD_TARGET_NORMAL | FT_LOAD_NO_BITMAP) != 0 ||
            FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) != 0)
            throw Error("FreeType cannot render U+" + hex(cp));
        const FT_Bitmap& bm = face_->glyph->bitmap;
        if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) throw Error("FreeType gave no grey bitmap for U+" + hex(cp));
        Ink ink;
        ink.left = face_->glyph->bitmap_left;
        ink.top = -face_->glyph->bitmap_top;
        ink.width = static_cast<int>(bm.width);
        ink.rows = static_cast<int>(bm.rows);
        ink.on.resize(static_cast<std::size_t>(ink.width * ink.rows));
        for (int r = 0; r < ink.rows; ++r)
            for (int c = 0; c < ink.width; ++c)
                ink.on[static_cast<std::size_t>(r * ink.width + c)] = bm.buffer[r * bm.pitch + c] >= 128;
        return ink;
    }

    static std::string hex(char32_t cp) {
        char s[16];
        std::snprintf(s, sizeof s, "%04X", static_cast<unsigned>(cp));
        return s;
    }

private:
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
};

// Places every glyph of one size with one common offset that centres their
// combined ink box in the n x n cell; returns one bitmap per glyph.
std::vector<Bytes> place(const std::vector<Ink>& inks, int n, int size) {
    int x0 = 1 << 20, y0 = 1 << 20, x1 = -(1 << 20), y1 = -(1 << 20);
    for (const Ink& k : inks)
        for (int r = 0; r < k.rows; ++r)
            for (int c = 0; c < k.width; ++c)
                if (k.on[static_cast<std::size_t>(r * k.width + c)]) {
                    x0 = std::min(x0, k.left + c);
                    x1 = std::max(x1, k.left + c);
                    y0 = std::min(y0, k.top + r);
                    y1 = std::max(y1, k.top + r);
                }
    if (x1 < x0) throw Error("no ink at size " + std::to_string(size));
    const int w = x1 - x0 + 1;
    const int h = y1 - y0 + 1;
    if (w > n || h > n)
        throw Error("ink box " + std::to_string(w) + "x" + std::to_string(h) + " exceeds the cell at size " +
                    std::to_string(size));
    const int dx = (n - w) / 2 - x0;
    const int dy = (n - h) / 2 - y0;
    const int row_bytes = (n + 7) / 8;
    std::vector<Bytes> out;
    for (const Ink& k : inks) {
        Bytes bm(static_cast<std::size_t>(row_bytes * n), 0);
        for (int r = 0; r < k.rows; ++r)
            for (int c = 0; c < k.width; ++c)
                if (k.on[static_cast<std::size_t>(r * k.width + c)]) {
                    const int x = k.left + c + dx;
                    const int y = k.top + r + dy;
                    bm[static_cast<std::size_t>(y * row_bytes + x / 8)] |= static_cast<std::uint8_t>(1u << (x % 8));
                }
        out.push_back(std::move(bm));
    }
    return out;
}

std::string hex_byte(std::uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", b);
    return s;
}

// n bytes, 16 to a line, each followed by a comma.
void emit_bytes(std::ostream& os, const std::uint8_t* p, std::size_t n, const char* indent) {
    for (std::size_t i = 0; i < n; i += 16) {
        os << indent;
        const std::size_t end = std::min(n, i + 16);
        for (std::size_t j = i; j < end; ++j) os << hex_byte(p[j]) << (j + 1 < end ? ", " : ",");
        os << "\n";
    }
}

std::string generate(const std::string& psf_dir, const std::string& cjk_path) {
    std::vector<Bytes> ascii;
    for (const AsciiFont& f : kAscii) ascii.push_back(ascii_table(f, psf_dir));
    check_gb2312();
    Cjk cjk(cjk_path);

    std::ostringstream os;
    os << "// Glyph tables of the display: generated by tools/fontgen, do not edit.\n"
          "// Regenerate with tools/fontgen/regen.sh.\n"
          "//\n"
          "// ASCII 0x20..0x7E: converted from the Terminus console fonts of Debian's\n"
          "// console-setup-linux:";
    for (std::size_t i = 0; i < kAscii.size(); ++i) os << (i % 2 ? " " : "\n//   ") << kAscii[i].file;
    os << "\n"
          "// Copyright (c) 2010 Dimitar Toshkov Zhekov, SIL Open Font License 1.1.\n"
          "// Chinese glyphs: rendered with FreeType " << cjk.version()
       << " from Noto Sans CJK SC\n"
          "// (NotoSansCJK-Regular.ttc, face " << kCjkFace << ") of Debian's fonts-noto-cjk,\n"
          "// (c) 2014-2021 Adobe, SIL Open Font License 1.1.\n"
          "// These bitmaps are Modified Versions of both fonts under the same licence;\n"
          "// notices and licence text in display/FONTS-LICENSE.md.\n"
          "\n"
          "#include \"display/lcdfont.hpp\"\n"
          "\n"
          "extern \"C\" {\n";

    for (std::size_t t = 0; t < kAscii.size(); ++t) {
        const AsciiFont& f = kAscii[t];
        const std::size_t glyph = static_cast<std::size_t>((f.width + 7) / 8 * f.height);
        os << "\n// " << f.width << " x " << f.height << ", " << glyph << " bytes a glyph.\n";
        os << "const std::uint8_t " << f.table << "[" << ascii[t].size() << "] = {\n";
        for (int g = 0; g < kGlyphs; ++g) {
            const int c = kFirst + g;
            os << "    // " << hex_byte(static_cast<std::uint8_t>(c)) << " '" << static_cast<char>(c) << "'\n";
            emit_bytes(os, ascii[t].data() + static_cast<std::size_t>(g) * glyph, glyph, "    ");
        }
        os << "};\n";
    }

    for (const CjkTable& t : kCjk) {
        std::vector<std::size_t> which;
        if (t.all)
            for (std::size_t i = 0; i < kHanzi.size(); ++i) which.push_back(i);
        else
            which.push_back(kZhong);
        std::vector<Ink> inks;
        for (std::size_t i : which) inks.push_back(cjk.render(kHanzi[i].unicode, t.size));
        const std::vector<Bytes> bms = place(inks, t.size, t.size);
        const std::size_t row_bytes = static_cast<std::size_t>((t.size + 7) / 8);
        os << "\n// " << t.size << " x " << t.size << ", " << row_bytes * static_cast<std::size_t>(t.size)
           << " bytes a glyph.\n";
        os << "const " << t.type << " " << t.table << "[" << which.size() << "] = {\n";
        for (std::size_t k = 0; k < which.size(); ++k) {
            const Hanzi& h = kHanzi[which[k]];
            os << "    // " << h.utf8 << " U+" << Cjk::hex(h.unicode) << "\n";
            os << "    {{" << hex_byte(h.gb[0]) << ", " << hex_byte(h.gb[1]) << "},\n     {\n";
            emit_bytes(os, bms[k].data(), bms[k].size(), "         ");
            os << "     }},\n";
        }
        os << "};\n";
    }
    os << "\n}  // extern \"C\"\n";
    return os.str();
}

int usage() {
    std::cerr << "usage: fontgen [--psf-dir DIR] [--cjk FILE] [OUTPUT]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string psf_dir = kDefaultPsfDir;
    std::string cjk_path = kDefaultCjk;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--psf-dir" || a == "--cjk") && i + 1 < argc) {
            (a == "--psf-dir" ? psf_dir : cjk_path) = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (output.empty()) {
            output = a;
        } else {
            return usage();
        }
    }
    try {
        const std::string src = generate(psf_dir, cjk_path);
        if (output.empty()) {
            std::cout << src;
            std::cout.flush();
            if (!std::cout) throw Error("cannot write to stdout");
        } else {
            const std::string tmp = output + ".tmp";
            {
                std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
                if (!f) throw Error("cannot write " + tmp);
                f << src;
                f.close();
                if (!f) throw Error("cannot write " + tmp);
            }
            if (std::rename(tmp.c_str(), output.c_str()) != 0) {
                std::remove(tmp.c_str());
                throw Error("cannot replace " + output);
            }
        }
    } catch (const Error& e) {
        std::cerr << "fontgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
