// The websocket wire protocol (RFC 6455) without sockets or Python: the opening
// handshake's accept value and header lines, frame headers, CLOSE frames, and a
// reader that turns a byte stream from a client into messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trellic::websocket {

inline constexpr uint8_t FIN = 0x80;
inline constexpr uint8_t OPCODE = 0x0f;
inline constexpr uint8_t MASKED = 0x80;
inline constexpr uint8_t PAYLOAD_LEN = 0x7f;
inline constexpr uint8_t PAYLOAD_LEN_EXT16 = 0x7e;
inline constexpr uint8_t PAYLOAD_LEN_EXT64 = 0x7f;

inline constexpr uint8_t OPCODE_CONTINUATION = 0x0;
inline constexpr uint8_t OPCODE_TEXT = 0x1;
inline constexpr uint8_t OPCODE_BINARY = 0x2;
inline constexpr uint8_t OPCODE_CLOSE_CONN = 0x8;
inline constexpr uint8_t OPCODE_PING = 0x9;
inline constexpr uint8_t OPCODE_PONG = 0xA;

inline constexpr int CLOSE_STATUS_NORMAL = 1000;
inline constexpr int CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr int CLOSE_INVALID_DATA = 1007;
inline constexpr int CLOSE_MESSAGE_TOO_BIG = 1009;

// What a client may send. The pages of the page refresher send nothing, so the
// bounds only have to be generous for real browsers and keep a misbehaving peer
// from making a connection's thread buffer without end.
//
// The request line and headers of a handshake, together (a browser sends well under
// 2 KiB; the rest is room for a large cookie jar of the loopback host).
inline constexpr size_t MAX_HANDSHAKE_BYTES = 64 * 1024;
inline constexpr size_t MAX_HEADER_LINES = 100;
// One message: a frame's payload, or all the fragments of one message together.
inline constexpr uint64_t MAX_MESSAGE_BYTES = 1024 * 1024;
// Each connection holds a thread and a descriptor: a handshake must be done
// within this time, and no more connections are open at once (a developer's
// browser opens a few pages; the rest are peers that never finish).
inline constexpr double HANDSHAKE_TIMEOUT_SECONDS = 10.0;
inline constexpr int MAX_CONNECTIONS = 256;

std::string sha1(std::string_view data);    // the 20-byte digest
std::string base64(std::string_view data);  // standard alphabet, with padding

// Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455, section 4.2.2).
std::string accept_key(std::string_view key);
// The whole 101 response.
std::string handshake_response(std::string_view key);

std::string_view trim(std::string_view text);  // ASCII whitespace at both ends
std::string lower(std::string_view text);       // ASCII letters

// The request line of an upgrade request: "GET" in any case at its start.
bool is_get_request(std::string_view request_line);

struct HeaderLine {
    std::string name;  // lower-cased and trimmed
    std::string value; // trimmed
};
// A header line split at its first ":"; none when it has no ":".
std::optional<HeaderLine> split_header_line(std::string_view line);

// Whether a browser page of `origin` (the Origin header, none when absent) may
// open the socket. The server listens on this machine only, and the pages it
// serves are the developer's own: a request without Origin (not a browser), a
// page on a loopback host (localhost, *.localhost, 127.0.0.0/8, [::1]) or on the
// host the request was sent to (`host`, the Host header) is let in; a page of any
// other site, or an opaque "null" origin, is not, so a site open in the same
// browser cannot follow the developer's saves.
bool origin_allowed(const std::optional<std::string> &origin, const std::optional<std::string> &host);

// Whether the Host header names this server: a loopback name or address, or the
// address it is bound to (`bound_host`, unless a wildcard). A page of another
// site whose name was made to point at the loopback address (DNS rebinding)
// sends its own name; a request without Host (not a browser) is let in.
bool host_allowed(const std::optional<std::string> &host, std::string_view bound_host);

// The header of an unmasked frame with FIN set.
std::string frame_header(uint8_t opcode, uint64_t length);
// A CLOSE frame; throws std::invalid_argument for a status outside 1000..1015 or a
// payload (status and reason) over 125 bytes.
std::string close_frame(int status, std::string_view reason);

// XORs `data` with the 4-byte mask; `offset` is the position of data[0] in the frame.
void unmask(char *data, size_t size, const uint8_t mask[4], uint64_t offset = 0);

// Reads up to n bytes; fewer only at the end of the stream.
using ReadFn = std::function<std::string(size_t)>;

// What one frame from a client amounted to.
struct Incoming {
    enum Kind {
        Text,           // a whole text message (one frame, or the last fragment of one)
        Ping,
        Pong,
        Fragment,       // part of a message that is not finished yet: nothing to do
        Close,          // the client asked to close
        End,            // the stream ended before a frame began
        Truncated,      // the stream ended inside a frame
        Unmasked,       // a client frame without a mask
        UnknownOpcode,  // a reserved opcode: `opcode` holds it
        Binary,         // a binary message: skipped
        StrayContinuation,  // a continuation with no message to continue: skipped
        Interleaved,    // a new data message while a fragmented one is unfinished
        TooBig,         // over `max_message` bytes
    };
    Incoming() = default;
    Incoming(Kind k, uint8_t op = 0) : kind(k), opcode(op) {}
    Kind kind = End;
    uint8_t opcode = 0;
    std::string payload;  // unmasked; for Text, Ping and Pong
};

// Reads frames from one client, one per call. Keeps the fragments of an unfinished
// text message between calls; skips the payload of refused frames, so that the
// stream stays in step.
class MessageReader {
public:
    explicit MessageReader(uint64_t max_message = MAX_MESSAGE_BYTES) : max_message_(max_message) {}
    Incoming next(const ReadFn &read);

private:
    enum class Partial { None, Text, Binary };
    Partial partial_ = Partial::None;
    std::string fragments_;
    uint64_t max_message_;
};

}  // namespace trellic::websocket
