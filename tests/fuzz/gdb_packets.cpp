// The gdb packet layer on any byte stream: the events do not depend on how
// the stream is cut into reads, every packet framed by frame() comes back as
// it went, and the hex and escape decoders take any payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu/gdb_packet.hpp"

namespace gdb = emu::gdb;

namespace {

bool same(const std::vector<gdb::PacketReader::Event>& a, const std::vector<gdb::PacketReader::Event>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].payload != b[i].payload) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::vector<gdb::PacketReader::Event> whole, cut;
    gdb::PacketReader a, b;
    a.feed(bytes, whole);
    // Cut where the first byte says, then byte by byte.
    const std::size_t first = size == 0 ? 0 : data[0] % (size + 1);
    b.feed(bytes.substr(0, first), cut);
    for (std::size_t i = first; i < size; ++i) b.feed(bytes.substr(i, 1), cut);
    if (!same(whole, cut)) std::abort();

    for (const auto& e : whole) {
        if (e.kind != gdb::PacketReader::Kind::packet) continue;
        gdb::unescape(e.payload);
        gdb::from_hex(e.payload);
        gdb::parse_hex32(e.payload);
        gdb::parse_reg_hex(e.payload);
    }

    // Any payload survives framing.
    if (size <= gdb::PacketReader::max_packet / 2) {
        std::vector<gdb::PacketReader::Event> back;
        gdb::PacketReader c;
        c.feed(gdb::frame(bytes), back);
        if (back.size() != 1 || back[0].kind != gdb::PacketReader::Kind::packet) std::abort();
        const auto payload = gdb::unescape(back[0].payload);
        if (!payload || *payload != bytes) std::abort();
        const auto hex = gdb::from_hex(gdb::to_hex(bytes));
        if (!hex || *hex != bytes) std::abort();
    }
    return 0;
}
