// The glyph tables: sizes, entry layout, codes, blank and inked glyphs, bit order.
#include "display/lcdfont.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks the compiled-in glyph tables as data, without drawing anything. Glyph gives the ASCII and
// Chinese bitmaps one pixel view, at(x, y), over a table pointer and cell size supplied by
// ascii_glyph() or chinese(). Sizes, entry layout and character codes are pinned to exact values;
// ink counts, ink boxes and stroke positions then show that bit and row order are right without
// fixing the artwork. Some padding checks read raw bytes instead, so they do not depend on Glyph.
struct AsciiTable {
    const char* name;
    const std::uint8_t* data;
    int w;
    int h;
};
const std::array<AsciiTable, 4> kAscii{{
    {"ascii_1206", ascii_1206, 6, 12},
    {"ascii_1608", ascii_1608, 8, 16},
    {"ascii_2412", ascii_2412, 12, 24},
    {"ascii_3216", ascii_3216, 16, 32},
}};

int row_bytes(int w) { return (w + 7) / 8; }

// A glyph as a pixel accessor over the common layout (bit 0 the leftmost pixel).
struct Glyph {
    const std::uint8_t* p;
    int w;
    int h;
    // Rows start on a byte boundary, and neither x nor y is range-checked. For w = 12, pixel (9,
    // 2) is bit 1 of p[2 * 2 + 1] = p[5].
    bool at(int x, int y) const { return (p[y * row_bytes(w) + x / 8] >> (x % 8) & 1) != 0; }
    std::size_t bytes() const { return static_cast<std::size_t>(row_bytes(w) * h); }
    int ink() const {
        int n = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) n += at(x, y);
        return n;
    }
    // No bit set past column w-1 in the last byte of any row.
    bool padding_clear() const {
        const int rb = row_bytes(w);
        // Bits in use in a row's last byte: 12 - 8 = 4 gives pad 0xF0, and 6 gives 0xC0. The cast
        // drops what the shift pushes above bit 7.
        const int used = w - (rb - 1) * 8;
        if (used == 8) return true;
        const std::uint8_t pad = static_cast<std::uint8_t>(0xFF << used);
        for (int y = 0; y < h; ++y)
            if ((p[y * rb + rb - 1] & pad) != 0) return false;
        return true;
    }
};

// The tables start at the space and hold no codes, so position is the lookup: 'A' in the 6x12 font
// is glyph 0x41 - 0x20 = 33, at byte 33 * 12 = 396. c must be 0x20 to 0x7E; other values point
// outside the table.
Glyph ascii_glyph(const AsciiTable& t, char c) {
    const std::size_t size = static_cast<std::size_t>(row_bytes(t.w) * t.h);
    return {t.data + static_cast<std::size_t>(c - 0x20) * size, t.w, t.h};
}

// Ink box of a glyph: [x0, x1] x [y0, y1], inclusive.
struct Box {
    // The start values form an inverted box, so the first inked pixel sets all four edges. add()
    // does not reset them, which lets one Box gather the union of several glyphs.
    int x0 = 1000, y0 = 1000, x1 = -1, y1 = -1;
    void add(const Glyph& g) {
        for (int y = 0; y < g.h; ++y)
            for (int x = 0; x < g.w; ++x)
                if (g.at(x, y)) {
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x);
                    y0 = std::min(y0, y);
                    y1 = std::max(y1, y);
                }
    }
};

TEST(FontTables, HaveExactlyTheListedSizes) {
    // 95 characters, 0x20 to 0x7E, times the bytes per glyph: 95 * 12 = 1140, and 95 * 2 * 24 =
    // 4560 for the 12-wide font.
    EXPECT_EQ(sizeof ascii_1206, 1140u);
    EXPECT_EQ(sizeof ascii_1608, 1520u);
    EXPECT_EQ(sizeof ascii_2412, 4560u);
    EXPECT_EQ(sizeof ascii_3216, 6080u);

    // Two code bytes plus the bitmap: 2 + 24 * 3 = 74 for the 24-pixel entry. Padding added by the
    // compiler would change these sums.
    EXPECT_EQ(sizeof(GbGlyph12), 26u);
    EXPECT_EQ(sizeof(GbGlyph16), 34u);
    EXPECT_EQ(sizeof(GbGlyph24), 74u);
    EXPECT_EQ(sizeof(GbGlyph32), 130u);
    EXPECT_EQ(offsetof(GbGlyph32, bitmap), 2u);
    EXPECT_EQ(offsetof(GbGlyph12, bitmap), 2u);

    EXPECT_EQ(sizeof tfont12, 26u);
    EXPECT_EQ(sizeof tfont16, 34u);
    EXPECT_EQ(sizeof tfont24, 74u);
    EXPECT_EQ(sizeof tfont32, 26u * 130u);

    // Entries are packed: each code starts 130 bytes after the previous one.
    const auto* base = reinterpret_cast<const std::uint8_t*>(tfont32);
    for (std::size_t k = 0; k < 26; ++k) EXPECT_EQ(&tfont32[k].code[0] - base, static_cast<std::ptrdiff_t>(130 * k)) << k;
}

TEST(FontTables, Tfont32HoldsTheScreenCharactersInOrder) {
    struct Entry {
        const char* ch;
        std::uint8_t hi, lo;
    };
    const std::array<Entry, 26> expected{{
        {"任", 0xC8, 0xCE}, {"意", 0xD2, 0xE2}, {"波", 0xB2, 0xA8}, {"形", 0xD0, 0xCE}, {"三", 0xC8, 0xFD},
        {"角", 0xBD, 0xC7}, {"矩", 0xBE, 0xD8}, {"方", 0xB7, 0xBD}, {"锯", 0xBE, 0xE2}, {"齿", 0xB3, 0xDD},
        {"频", 0xC6, 0xB5}, {"率", 0xC2, 0xCA}, {"精", 0xBE, 0xAB}, {"度", 0xB6, 0xC8}, {"最", 0xD7, 0xEE},
        {"大", 0xB4, 0xF3}, {"值", 0xD6, 0xB5}, {"小", 0xD0, 0xA1}, {"占", 0xD5, 0xBC}, {"空", 0xBF, 0xD5},
        {"比", 0xB1, 0xC8}, {"高", 0xB8, 0xDF}, {"中", 0xD6, 0xD0}, {"低", 0xB5, 0xCD}, {"正", 0xD5, 0xFD},
        {"弦", 0xCF, 0xD2},
    }};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(tfont32[k].code[0], expected[k].hi) << "entry " << k << " " << expected[k].ch;
        EXPECT_EQ(tfont32[k].code[1], expected[k].lo) << "entry " << k << " " << expected[k].ch;
    }
    std::set<std::pair<int, int>> codes;
    for (const GbGlyph32& g : tfont32) codes.emplace(g.code[0], g.code[1]);
    EXPECT_EQ(codes.size(), 26u) << "codes must be unique";
}

// D6 D0 is also entry 22 of tfont32, so one code finds the character in all four sizes.
TEST(FontTables, SmallChineseTablesHoldZhong) {
    EXPECT_EQ(tfont12[0].code[0], 0xD6);
    EXPECT_EQ(tfont12[0].code[1], 0xD0);
    EXPECT_EQ(tfont16[0].code[0], 0xD6);
    EXPECT_EQ(tfont16[0].code[1], 0xD0);
    EXPECT_EQ(tfont24[0].code[0], 0xD6);
    EXPECT_EQ(tfont24[0].code[1], 0xD0);
}

TEST(AsciiFont, SpaceIsBlankAndEveryOtherGlyphHasInk) {
    for (const AsciiTable& t : kAscii) {
        const Glyph space = ascii_glyph(t, ' ');
        // Looks at whole bytes, so a stray padding bit in the space fails too; ink() below counts
        // just the pixels inside the cell.
        EXPECT_TRUE(std::all_of(space.p, space.p + space.bytes(), [](std::uint8_t b) { return b == 0; })) << t.name;
        for (char c = 0x21; c <= 0x7E; ++c) EXPECT_GT(ascii_glyph(t, c).ink(), 0) << t.name << " '" << c << "'";
    }
}

TEST(AsciiFont, NoBitIsSetBeyondTheCellWidth) {
    // ascii_1206: bits 6 and 7 of every byte; ascii_2412: bits 4..7 of each row's second byte.
    for (const AsciiTable& t : kAscii)
        for (char c = 0x20; c <= 0x7E; ++c) EXPECT_TRUE(ascii_glyph(t, c).padding_clear()) << t.name << " '" << c << "'";
    for (std::size_t i = 0; i < sizeof ascii_1206; ++i) ASSERT_EQ(ascii_1206[i] & 0xC0, 0) << i;
    for (std::size_t i = 1; i < sizeof ascii_2412; i += 2) ASSERT_EQ(ascii_2412[i] & 0xF0, 0) << i;
}

TEST(AsciiFont, GlyphsAreDistinctSoEachCodeFindsItsOwn) {
    for (const AsciiTable& t : kAscii) {
        std::set<std::vector<std::uint8_t>> seen;
        for (char c = 0x20; c <= 0x7E; ++c) {
            const Glyph g = ascii_glyph(t, c);
            EXPECT_TRUE(seen.emplace(g.p, g.p + g.bytes()).second) << t.name << " '" << c << "' repeats a glyph";
        }
    }
}

// Column of a glyph with the most ink; mean row of its ink.
int heaviest_column(const Glyph& g) {
    int best = 0, best_n = -1;
    for (int x = 0; x < g.w; ++x) {
        int n = 0;
        for (int y = 0; y < g.h; ++y) n += g.at(x, y);
        // The strict comparison keeps the leftmost of equal columns, and best_n starting at -1
        // makes a blank glyph return 0.
        if (n > best_n) best = x, best_n = n;
    }
    return best;
}
double mean_row(const Glyph& g) {
    double sum = 0;
    int n = 0;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x)
            if (g.at(x, y)) sum += y, ++n;
    // A blank glyph divides 0 by 0 and yields NaN, which fails both EXPECT_LT and EXPECT_GT.
    return sum / n;
}

TEST(AsciiFont, LeftmostPixelIsBitZeroAndTopRowComesFirst) {
    // Stems on the left or on the right fix the horizontal order, marks high or
    // low the vertical order, whatever the artwork.
    for (const AsciiTable& t : kAscii) {
        // With the bits reversed, a stem in column 1 of an 8-wide cell would show up in column 6,
        // past the limit of 4.
        for (char c : std::string("LEF[bhkp")) EXPECT_LT(heaviest_column(ascii_glyph(t, c)), t.w / 2) << t.name << " '" << c << "'";
        for (char c : std::string("]dq")) EXPECT_GE(heaviest_column(ascii_glyph(t, c)), t.w / 2) << t.name << " '" << c << "'";
        for (char c : std::string("^`'\"")) EXPECT_LT(mean_row(ascii_glyph(t, c)), t.h / 2.0) << t.name << " '" << c << "'";
        for (char c : std::string("_.,")) EXPECT_GT(mean_row(ascii_glyph(t, c)), t.h / 2.0) << t.name << " '" << c << "'";
    }
}

// The three small sizes give their first entry and 32 gives the whole table. Any other size also
// lands in the default branch, so pass just these four.
std::vector<Glyph> chinese(int size) {
    std::vector<Glyph> out;
    switch (size) {
        case 12: out.push_back({tfont12[0].bitmap, 12, 12}); break;
        case 16: out.push_back({tfont16[0].bitmap, 16, 16}); break;
        case 24: out.push_back({tfont24[0].bitmap, 24, 24}); break;
        default:
            for (const GbGlyph32& g : tfont32) out.push_back({g.bitmap, 32, 32});
    }
    return out;
}

TEST(ChineseFont, EveryGlyphHasInkAndClearPadding) {
    for (int size : {12, 16, 24, 32})
        for (const Glyph& g : chinese(size)) {
            EXPECT_GT(g.ink(), size) << size;  // more than a single stroke's worth
            EXPECT_TRUE(g.padding_clear()) << size;
        }
    // 12 wide: bits 4..7 of the second byte of each row.
    for (int r = 0; r < 12; ++r) EXPECT_EQ(tfont12[0].bitmap[2 * r + 1] & 0xF0, 0) << r;
}

TEST(ChineseFont, GlyphsOfOneSizeShareACentredInkBox) {
    for (int size : {12, 16, 24, 32}) {
        Box b;
        for (const Glyph& g : chinese(size)) b.add(g);
        // b is the union over all glyphs of the size, so a narrow or low character may sit off
        // centre by itself. For size 32, x0 = 1 and x1 = 29 give margins 1 and 31 - 29 = 2, which
        // is allowed.
        const int left = b.x0, right = size - 1 - b.x1, top = b.y0, bottom = size - 1 - b.y1;
        EXPECT_LE(std::abs(left - right), 1) << size << ": margins " << left << " and " << right;
        EXPECT_LE(std::abs(top - bottom), 1) << size << ": margins " << top << " and " << bottom;
    }
}

TEST(ChineseFont, Tfont32GlyphsAreDistinct) {
    std::set<std::vector<std::uint8_t>> seen;
    // 128 is 32 rows of 4 bytes. The code is left out of the key, so one bitmap stored under two
    // codes is caught.
    for (const GbGlyph32& g : tfont32) EXPECT_TRUE(seen.emplace(g.bitmap, g.bitmap + 128).second);
}

TEST(ChineseFont, SanHasThreeSolidStrokesWithTheLongestAtTheBottom) {
    // 三 (entry 4): a mirrored or byte-scrambled row would break the strokes
    // into pieces, a reversed row order would put the longest stroke on top.
    const Glyph g{tfont32[4].bitmap, 32, 32};
    struct Run {
        int y, x0, x1;
    };
    std::vector<Run> rows;
    for (int y = 0; y < 32; ++y) {
        int x0 = -1, x1 = -1, pieces = 0;
        for (int x = 0; x < 32; ++x) {
            if (!g.at(x, y)) continue;
            // Counts left edges of ink: a row inked in columns 3-5 and 9-10 has two pieces.
            if (x == 0 || !g.at(x - 1, y)) ++pieces;
            if (x0 < 0) x0 = x;
            x1 = x;
        }
        // Blank rows are left out, and the gaps they leave in y separate the strokes below.
        if (pieces == 0) continue;
        EXPECT_EQ(pieces, 1) << "row " << y;
        rows.push_back({y, x0, x1});
    }
    std::vector<std::vector<Run>> strokes;
    for (const Run& r : rows) {
        // A row opens a new stroke unless it directly follows the last one: rows 5, 6, 7, 15 make
        // two strokes.
        if (strokes.empty() || strokes.back().back().y != r.y - 1) strokes.emplace_back();
        strokes.back().push_back(r);
    }
    // Fatal, because strokes[0] to strokes[2] are indexed next.
    ASSERT_EQ(strokes.size(), 3u);
    auto width = [](const std::vector<Run>& s) { return s.front().x1 - s.front().x0 + 1; };
    EXPECT_GT(width(strokes[2]), width(strokes[0]));
    EXPECT_GT(width(strokes[2]), width(strokes[1]));
    for (const auto& s : strokes) {
        const int left = s.front().x0, right = 31 - s.front().x1;
        EXPECT_LE(std::abs(left - right), 1) << "stroke at row " << s.front().y;
    }
}

}  // namespace
