/*
 * Turns payloads into framed packets and the debugger's byte stream back into events, with the hex
 * and escape codings used inside payloads. Outgoing text is escaped first and summed afterwards.
 * Incoming bytes go through a four-state machine that keeps its place between calls, so a packet
 * may arrive in pieces. A packet is delivered with its escapes still in it, since the checksum
 * covers the bytes as sent.
 */
#include "emu/gdb_packet.hpp"

namespace emu::gdb {

namespace {

constexpr char digits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '*' is escaped too because gdb reads it in a reply as the start of a run-length count.
bool special(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

}  // namespace

std::uint8_t checksum(std::string_view payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>(sum);
}

std::string frame(std::string_view payload) {
    std::string body;
    body.reserve(payload.size() + 4);
    for (char c : payload) {
        if (special(c)) {
            body += '}';
            body += static_cast<char>(c ^ 0x20);
        } else {
            body += c;
        }
    }
    // Summed after escaping, because the receiver adds up the bytes as sent: OK gives 0x4f + 0x4b
    // = 0x9a, so $OK#9a goes out.
    const std::uint8_t sum = checksum(body);
    std::string out = "$" + body + "#";
    out += digits[sum >> 4];
    out += digits[sum & 15];
    return out;
}

std::optional<std::string> unescape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '}') {
            out += data[i];
            continue;
        }
        if (++i == data.size()) return std::nullopt;
        out += static_cast<char>(data[i] ^ 0x20);
    }
    return out;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint32_t> parse_hex32(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<unsigned>(d);
        // Checked after each digit, so v never grows past 36 bits, and leading zeros don't count
        // towards the width.
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// The bytes are taken by shifts, so their order doesn't depend on the host: 0x08000ab4 becomes
// b40a0008.
std::string reg_hex(std::uint32_t v) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return to_hex(b, 4);
}

std::optional<std::uint32_t> parse_reg_hex(std::string_view s) {
    if (s.size() != 8) return std::nullopt;
    auto bytes = from_hex(s);
    if (!bytes) return std::nullopt;
    std::uint32_t v = 0;
    // Starts from the last byte, the most significant; the cast keeps a byte of 0x80 or more from
    // sign-extending over the bits already in v.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(i)]);
    return v;
}

void PacketReader::feed(std::string_view bytes, std::vector<Event>& out) {
    for (char c : bytes) {
        switch (state_) {
        case State::idle:
            if (c == '$') {
                state_ = State::payload;
                payload_.clear();
                overflow_ = false;
            } else if (c == 0x03) {
                out.push_back({Kind::interrupt, {}});
            } else if (c == '+') {
                out.push_back({Kind::ack, {}});
            } else if (c == '-') {
                out.push_back({Kind::nack, {}});
            }
            break;
        case State::payload:
            if (c == '#') {
                state_ = State::sum1;
            } else if (c == '$') {
                // A new packet before this one ended: this one was cut short.
                out.push_back({Kind::bad, {}});
                // The state stays at payload, so the bytes after this '$' are collected as the new
                // packet.
                payload_.clear();
                overflow_ = false;
            } else if (payload_.size() >= max_packet) {
                // Further bytes are dropped, but the packet is still read to its checksum, so its
                // tail isn't taken for acknowledgements or a Ctrl-C.
                overflow_ = true;
            } else {
                payload_ += c;
            }
            break;
        case State::sum1:
            sum_hi_ = c;
            state_ = State::sum2;
            break;
        case State::sum2: {
            state_ = State::idle;
            const int hi = hex_value(sum_hi_), lo = hex_value(c);
            // The sign tests come first so that a non-hex digit (-1) is never shifted into the
            // comparison.
            const bool good = !overflow_ && hi >= 0 && lo >= 0 && checksum(payload_) == (hi << 4 | lo);
            out.push_back({good ? Kind::packet : Kind::bad, good ? std::move(payload_) : std::string{}});
            // A moved-from string has unspecified contents, so it is emptied explicitly.
            payload_.clear();
            break;
        }
        }
    }
}

}  // namespace emu::gdb
