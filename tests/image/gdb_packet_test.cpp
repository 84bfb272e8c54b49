// The GDB remote protocol's framing: checksums, escapes, hex, and the reader
// that splits the debugger's byte stream into packets.
#include <gtest/gtest.h>

#include "emu/gdb_packet.hpp"

namespace {

using emu::gdb::PacketReader;
using Kind = PacketReader::Kind;

// Checks the debugger protocol's packet layer in both directions: framing and the hex helpers are
// compared with exact bytes, and a reader is fed pieces of a byte stream and compared with the
// events it emits. One reader keeps its state across all pieces of a call, so a packet may be
// split anywhere, while the next call starts afresh.
std::vector<PacketReader::Event> feed_all(const std::vector<std::string>& pieces) {
    PacketReader r;
    std::vector<PacketReader::Event> out;
    for (const auto& p : pieces) r.feed(p, out);
    return out;
}

TEST(GdbPacket, FrameCarriesTheChecksumAndEscapesSpecialBytes) {
    EXPECT_EQ(emu::gdb::frame("OK"), "$OK#9a");
    EXPECT_EQ(emu::gdb::frame(""), "$#00");
    // '#', '$', '}' and '*' go out as '}' and the byte ^ 0x20; the sum is over what is sent.
    const std::string f = emu::gdb::frame("a#b$c}d*");
    // The last three bytes, '#' and two checksum digits, are cut off here. '#' is 0x23 and so
    // becomes 0x03; '}' is 0x7d and becomes ']' (0x5d).
    EXPECT_EQ(f.substr(0, f.size() - 3), "$a}\x03" "b}\x04" "c}]d}\x0a");
    const auto back = emu::gdb::unescape(f.substr(1, f.size() - 4));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "a#b$c}d*");
    // An escape byte with nothing after it cannot be decoded, so there is no result at all rather
    // than a shortened string.
    EXPECT_FALSE(emu::gdb::unescape("abc}"));
}

TEST(GdbPacket, HexAndRegisterEncodings) {
    EXPECT_EQ(emu::gdb::to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(*emu::gdb::from_hex("4F6b"), "Ok");
    EXPECT_FALSE(emu::gdb::from_hex("abc"));
    EXPECT_FALSE(emu::gdb::from_hex("zz"));
    EXPECT_EQ(*emu::gdb::parse_hex32("8005abc"), 0x8005abcu);
    EXPECT_EQ(*emu::gdb::parse_hex32("00000000ffffffff"), 0xffffffffu);
    // The limit is on the value, not on the digit count: sixteen digits with leading zeros pass
    // above, while these nine need 33 bits.
    EXPECT_FALSE(emu::gdb::parse_hex32("100000000"));
    EXPECT_FALSE(emu::gdb::parse_hex32(""));
    EXPECT_FALSE(emu::gdb::parse_hex32("12g"));
    // Registers travel lowest byte first, unlike the plain numbers above: 0x08005a04 is sent as 04
    // 5a 00 08.
    EXPECT_EQ(emu::gdb::reg_hex(0x08005a04), "045a0008");
    EXPECT_EQ(*emu::gdb::parse_reg_hex("045a0008"), 0x08005a04u);
    EXPECT_FALSE(emu::gdb::parse_reg_hex("045a00"));
}

TEST(GdbPacket, ReaderSplitsPacketsAcksAndInterruptsAcrossPieces) {
    const auto ev = feed_all({"+$qSupp", "orted:x#", "e", "9-", "\x03", "$?#3f"});
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].kind, Kind::ack);
    EXPECT_EQ(emu::gdb::frame("qSupported:x"), "$qSupported:x#e9");
    EXPECT_EQ(ev[1].kind, Kind::packet);
    EXPECT_EQ(ev[1].payload, "qSupported:x");
    EXPECT_EQ(ev[2].kind, Kind::nack);
    EXPECT_EQ(ev[3].kind, Kind::interrupt);
    EXPECT_EQ(ev[4].kind, Kind::packet);
    EXPECT_EQ(ev[4].payload, "?");
}

TEST(GdbPacket, ReaderFlagsBadPacketsAndRecovers) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each entry must give exactly one bad event and leave the reader able to take the valid
    // packet that follows. In the third, the new '$' both ends the old packet and starts the next.
    const Case cases[] = {
        {"wrong checksum", "$g#00"},
        {"checksum not hex", "$g#zz"},
        {"cut short by a new packet", "$m800"},
        {"too long", "$" + std::string(PacketReader::max_packet + 10, 'a') + "#00"},
    };
    for (const Case& c : cases) {
        const auto ev = feed_all({c.bytes, "$g#67"});
        ASSERT_EQ(ev.size(), 2u) << c.name;
        EXPECT_EQ(ev[0].kind, Kind::bad) << c.name;
        EXPECT_EQ(ev[1].kind, Kind::packet) << c.name;
        EXPECT_EQ(ev[1].payload, "g") << c.name;
    }
    // A 0x03 inside a packet is data (an escaped '#'), not Ctrl-C.
    const auto ev = feed_all({emu::gdb::frame("X0,1:#")});
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Kind::packet);
    EXPECT_EQ(*emu::gdb::unescape(ev[0].payload), "X0,1:#");
    // Noise between packets is ignored; a packet still open is reported as such.
    PacketReader r;
    std::vector<PacketReader::Event> out;
    r.feed("garbage$k", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(r.in_packet());
}

}  // namespace
