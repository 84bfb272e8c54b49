// The framing of GDB's remote serial protocol: "$payload#cs" packets, their
// acknowledgements, the binary escape and the hex encodings of the payloads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu::gdb {

// Sum of the payload's bytes, mod 256.
std::uint8_t checksum(std::string_view payload);

// "$payload#cs" with the payload's special bytes escaped ('}' and byte ^ 0x20).
std::string frame(std::string_view payload);

// Undoes the escape of binary data (X packets). Nullopt when the data ends in
// a lone '}'.
std::optional<std::string> unescape(std::string_view data);

// Two lowercase hex digits per byte, and back (nullopt on an odd length or a
// non-hex digit).
std::string to_hex(std::string_view bytes);
std::string to_hex(const std::uint8_t* bytes, std::size_t n);
std::optional<std::string> from_hex(std::string_view hex);

// A hex number as gdb writes addresses and lengths ("8000ab4"); nullopt when
// empty, not hex or wider than 32 bits.
std::optional<std::uint32_t> parse_hex32(std::string_view s);

// A 32-bit register value as 8 hex digits, least significant byte first.
std::string reg_hex(std::uint32_t v);
std::optional<std::uint32_t> parse_reg_hex(std::string_view s);

// Splits the byte stream from the debugger into events.
class PacketReader {
public:
    enum class Kind {
        packet,     // a complete packet with a good checksum: payload()
        bad,        // a packet with a wrong or malformed checksum (answer '-')
        interrupt,  // Ctrl-C (0x03) outside a packet
        ack,        // '+'
        nack,       // '-'
    };
    struct Event {
        Kind kind;
        std::string payload;  // packet: the raw payload (binary data still escaped)
    };

    // Bytes longer than this inside one packet end it as bad.
    static constexpr std::size_t max_packet = 0x4000;

    // Feeds bytes; complete events are appended to out. Bytes outside a packet
    // other than '+', '-' and 0x03 are ignored.
    void feed(std::string_view bytes, std::vector<Event>& out);
    // True while a packet has started and not ended.
    bool in_packet() const { return state_ != State::idle; }

private:
    enum class State { idle, payload, sum1, sum2 };
    State state_ = State::idle;
    std::string payload_;
    bool overflow_ = false;
    char sum_hi_ = 0;
};

}  // namespace emu::gdb
