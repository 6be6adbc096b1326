#include "trellic/libs/websocket_server/protocol.h"

#include <algorithm>
#include <stdexcept>

namespace trellic::websocket {

namespace {

uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads exactly n bytes unless the stream ends first.
std::string read_exact(const ReadFn &read, size_t n) {
    std::string out;
    while (out.size() < n) {
        std::string part = read(n - out.size());
        if (part.empty()) break;
        out += part;
    }
    return out;
}

constexpr size_t CHUNK = 64 * 1024;

// Reads a payload of `length` bytes in chunks (no allocation for bytes that have not
// arrived), unmasking it; false when the stream ends first.
bool read_payload(const ReadFn &read, uint64_t length, const uint8_t mask[4], std::string &out) {
    uint64_t done = 0;
    while (done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK, length - done));
        std::string part = read_exact(read, want);
        unmask(part.data(), part.size(), mask, done);
        out += part;
        done += part.size();
        if (part.size() < want) return false;
    }
    return true;
}

bool skip_payload(const ReadFn &read, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK, length - done));
        std::string part = read_exact(read, want);
        if (part.size() < want) return false;
        done += want;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::string sha1(std::string_view data) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string msg(data);
    uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    msg += static_cast<char>(0x80);
    while (msg.size() % 64 != 56) msg += '\0';
    for (int i = 7; i >= 0; --i) msg += static_cast<char>((bits >> (8 * i)) & 0xff);
    for (size_t block = 0; block < msg.size(); block += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            const auto *p = reinterpret_cast<const unsigned char *>(msg.data() + block + 4 * i);
            w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        }
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::string digest;
    for (uint32_t v : h)
        for (int i = 3; i >= 0; --i) digest += static_cast<char>((v >> (8 * i)) & 0xff);
    return digest;
}

std::string base64(std::string_view data) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    auto byte = [&](size_t j) { return static_cast<uint32_t>(static_cast<unsigned char>(data[j])); };
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    size_t rest = data.size() - i;
    if (rest) {
        uint32_t v = byte(i) << 16;
        if (rest == 2) v |= byte(i + 1) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string accept_key(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return base64(sha1(text));
}

std::string handshake_response(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept_key(key) + "\r\n\r\n";
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_get_request(std::string_view request_line) {
    std::string head = lower(trim(request_line).substr(0, 3));
    return head == "get";
}

std::optional<HeaderLine> split_header_line(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return HeaderLine{lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
}

namespace {

// The host part of "host", "host:port", "[v6]" or "[v6]:port", lower-cased.
std::string host_part(std::string_view authority) {
    authority = trim(authority);
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        return lower(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
    }
    size_t colon = authority.rfind(':');
    return lower(authority.substr(0, colon));
}

bool is_loopback_host(const std::string &host) {
    if (host == "localhost" || host == "[::1]") return true;
    const std::string suffix = ".localhost";
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    // 127.0.0.0/8 in dotted-quad form.
    int parts = 0;
    size_t start = 0;
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        std::string_view part(host.data() + start, (dot == std::string::npos ? host.size() : dot) - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        if (std::stoi(std::string(part)) > 255 || (parts == 0 && part != "127")) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace

bool origin_allowed(const std::optional<std::string> &origin, const std::optional<std::string> &host) {
    if (!origin) return true;
    std::string_view text = trim(*origin);
    size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return false;  // "null" and anything else opaque
    std::string_view authority = text.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string page_host = host_part(authority);
    if (page_host.empty()) return false;
    if (is_loopback_host(page_host)) return true;
    return host && host_part(*host) == page_host;
}

bool host_allowed(const std::optional<std::string> &host, std::string_view bound_host) {
    if (!host) return true;
    std::string name = host_part(*host);
    if (name.empty()) return false;
    if (is_loopback_host(name)) return true;
    std::string bound = lower(trim(bound_host));
    if (bound.empty() || bound == "0.0.0.0" || bound == "::") return false;
    if (bound.find(':') != std::string::npos && bound.front() != '[') bound = "[" + bound + "]";
    return name == bound;
}

std::string frame_header(uint8_t opcode, uint64_t length) {
    std::string header;
    header += static_cast<char>(FIN | (opcode & OPCODE));
    if (length <= 125) {
        header += static_cast<char>(length);
    } else if (length <= 0xffff) {
        header += static_cast<char>(PAYLOAD_LEN_EXT16);
        header += static_cast<char>(length >> 8);
        header += static_cast<char>(length & 0xff);
    } else {
        header += static_cast<char>(PAYLOAD_LEN_EXT64);
        for (int i = 7; i >= 0; --i) header += static_cast<char>((length >> (8 * i)) & 0xff);
    }
    return header;
}

std::string close_frame(int status, std::string_view reason) {
    if (status < CLOSE_STATUS_NORMAL || status > 1015)
        throw std::invalid_argument("CLOSE status must be between 1000 and 1015, got " + std::to_string(status));
    std::string payload;
    payload += static_cast<char>((status >> 8) & 0xff);
    payload += static_cast<char>(status & 0xff);
    payload += reason;
    if (payload.size() > 125) throw std::invalid_argument("We only support short closing reasons at the moment");
    std::string frame;
    frame += static_cast<char>(FIN | OPCODE_CLOSE_CONN);
    frame += static_cast<char>(payload.size());
    return frame + payload;
}

void unmask(char *data, size_t size, const uint8_t mask[4], uint64_t offset) {
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[(offset + i) % 4]);
}

Incoming MessageReader::next(const ReadFn &read) {
    std::string head = read_exact(read, 2);
    if (head.size() < 2) return {Incoming::End};
    uint8_t b1 = static_cast<uint8_t>(head[0]), b2 = static_cast<uint8_t>(head[1]);
    uint8_t opcode = b1 & OPCODE;
    bool fin = b1 & FIN, masked = b2 & MASKED;
    uint64_t length = b2 & PAYLOAD_LEN;

    if (opcode == OPCODE_CLOSE_CONN) {
        // Drain a short close payload, so that closing the socket does not reset the
        // connection under the answer; a longer one is not worth reading.
        if (length <= 125) read_exact(read, (masked ? 4 : 0) + length);
        return {Incoming::Close};
    }
    if (!masked) return {Incoming::Unmasked};
    bool known = opcode == OPCODE_CONTINUATION || opcode == OPCODE_TEXT || opcode == OPCODE_BINARY ||
                 opcode == OPCODE_PING || opcode == OPCODE_PONG;
    if (!known) return {Incoming::UnknownOpcode, opcode};

    if (length == PAYLOAD_LEN_EXT16 || length == PAYLOAD_LEN_EXT64) {
        size_t n = length == PAYLOAD_LEN_EXT16 ? 2 : 8;
        std::string ext = read_exact(read, n);
        if (ext.size() < n) return {Incoming::Truncated};
        length = 0;
        for (unsigned char c : ext) length = (length << 8) | c;
    }
    std::string mask_bytes = read_exact(read, 4);
    if (mask_bytes.size() < 4) return {Incoming::Truncated};
    uint8_t mask[4];
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(mask_bytes[i]);

    auto skip = [&](Incoming::Kind kind) -> Incoming {
        if (length > max_message_) return {Incoming::TooBig};
        if (!skip_payload(read, length)) return {Incoming::Truncated};
        return {kind, opcode};
    };

    switch (opcode) {
        case OPCODE_PING:
        case OPCODE_PONG: {
            if (length > max_message_) return {Incoming::TooBig};
            Incoming in{opcode == OPCODE_PING ? Incoming::Ping : Incoming::Pong, opcode};
            if (!read_payload(read, length, mask, in.payload)) return {Incoming::Truncated};
            return in;
        }
        case OPCODE_BINARY:
            if (partial_ != Partial::None) return {Incoming::Interleaved, opcode};
            if (!fin) partial_ = Partial::Binary;
            return skip(Incoming::Binary);
        case OPCODE_TEXT: {
            if (partial_ != Partial::None) return {Incoming::Interleaved, opcode};
            if (length > max_message_) return {Incoming::TooBig};
            Incoming in{Incoming::Text, opcode};
            if (!read_payload(read, length, mask, in.payload)) return {Incoming::Truncated};
            if (fin) return in;
            partial_ = Partial::Text;
            fragments_ = std::move(in.payload);
            return {Incoming::Fragment, opcode};
        }
        default: {  // continuation
            if (partial_ == Partial::None) return skip(Incoming::StrayContinuation);
            if (partial_ == Partial::Binary) {
                if (fin) partial_ = Partial::None;
                return skip(Incoming::Fragment);
            }
            if (length > max_message_ - fragments_.size()) return {Incoming::TooBig};
            if (!read_payload(read, length, mask, fragments_)) return {Incoming::Truncated};
            if (!fin) return {Incoming::Fragment, opcode};
            partial_ = Partial::None;
            Incoming in{Incoming::Text, OPCODE_TEXT};
            in.payload = std::move(fragments_);
            fragments_.clear();
            return in;
        }
    }
}

}  // namespace trellic::websocket
