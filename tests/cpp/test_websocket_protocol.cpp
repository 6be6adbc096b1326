// The websocket wire protocol: digests and the accept value against the RFC and the
// standard library, frame headers, CLOSE frames, header lines, and the reader of
// client frames over scripted byte streams.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <vector>

#include "trellic/libs/websocket_server/protocol.h"

namespace py = pybind11;
using namespace trellic::websocket;

namespace {

// Turns raw bytes into lowercase hex so that a failed comparison prints readably. The loop
// variable must be unsigned: where char is signed, 0x81 would be negative and c >> 4 would index
// before the table. As written it gives digits 8 and 1.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Builds a string from byte values, zeros included; a string made from a plain literal would stop
// at the first zero byte.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

TEST(WebsocketDigest, Sha1AndBase64AgreeWithTheStandardLibraryAcrossPaddingBoundaries) {
    py::module_ hashlib = py::module_::import("hashlib");
    py::module_ b64 = py::module_::import("base64");
    // Sizes 0 to 5 go through the base64 remainders of 0, 1 and 2 bytes. The others sit around the
    // 64-byte SHA-1 block: padding needs at least 9 bytes, so 55 fills one block exactly (55 + 9 =
    // 64) while 56 spills into a second; 119 and 120 do the same one block later.
    for (size_t n : {0, 1, 2, 3, 4, 5, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        std::string data;
        // 37 is odd, so the pattern does not repeat within 256 bytes, and a block that is swapped
        // or read twice changes the digest.
        for (size_t i = 0; i < n; ++i) data += static_cast<char>((i * 37 + 11) & 0xff);
        std::string expected = py::bytes(hashlib.attr("sha1")(py::bytes(data)).attr("digest")());
        EXPECT_EQ(hex(sha1(data)), hex(expected)) << n;
        std::string encoded = py::str(b64.attr("b64encode")(py::bytes(data)).attr("decode")());
        EXPECT_EQ(base64(data), encoded) << n;
    }
}

TEST(WebsocketHandshake, AcceptValueOfTheRfcExampleAndTheWholeResponse) {
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The same key as above, so the header must carry the same accept value, and the response must
    // end with the blank line that closes the headers.
    EXPECT_EQ(handshake_response("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebsocketHandshake, RequestAndHeaderLines) {
    // The method is matched without regard to case, and a bare method with no path is enough.
    // Lines shorter than the method, the empty one included, must give false.
    EXPECT_TRUE(is_get_request("get /chat HTTP/1.1"));
    EXPECT_TRUE(is_get_request("GET"));
    EXPECT_FALSE(is_get_request("POST / HTTP/1.1"));
    EXPECT_FALSE(is_get_request(""));
    EXPECT_FALSE(is_get_request("GE"));

    // The name comes back in lowercase and both parts lose their surrounding blanks and line
    // ending, while the = signs inside the value stay.
    auto key = split_header_line("  Sec-WebSocket-Key :  abc==  \r\n");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->name, "sec-websocket-key");
    EXPECT_EQ(key->value, "abc==");
    auto host = split_header_line("Host: 127.0.0.1:9512");  // split at the first colon only
    ASSERT_TRUE(host);
    EXPECT_EQ(host->name, "host");
    EXPECT_EQ(host->value, "127.0.0.1:9512");
    // A colon with nothing after it is a header with an empty value, which differs from a line
    // without a colon, where no result is returned.
    auto empty = split_header_line("X-Empty:");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->value, "");
    EXPECT_FALSE(split_header_line("no colon here"));
}

// The first byte 0x81 is the FIN bit 0x80 with the text opcode 1. Lengths up to 125 stand in the
// second byte; 126 and 127 there announce a 16-bit or 64-bit length, high byte first. So 126
// becomes 7e 00 7e, and 65536, one more than 16 bits hold, takes the eight-byte form.
TEST(WebsocketFrames, HeaderTakesTheShortestLengthForm) {
    struct Case {
        uint64_t length;
        std::string header;
    } cases[] = {
        {0, bytes({0x81, 0x00})},
        {125, bytes({0x81, 0x7d})},
        {126, bytes({0x81, 0x7e, 0x00, 0x7e})},
        {65535, bytes({0x81, 0x7e, 0xff, 0xff})},
        {65536, bytes({0x81, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
        {0x0102030405060708ull, bytes({0x81, 0x7f, 1, 2, 3, 4, 5, 6, 7, 8})},
    };
    for (const Case &c : cases) EXPECT_EQ(hex(frame_header(OPCODE_TEXT, c.length)), hex(c.header)) << c.length;
    EXPECT_EQ(hex(frame_header(OPCODE_PONG, 3)), "8a03");
}

TEST(WebsocketFrames, CloseFrameBounds) {
    // 88 is FIN with opcode 8, 02 the payload length and 03e8 the status 1000. In the next line
    // the reason "ok" adds two bytes, so the length is 04.
    EXPECT_EQ(hex(close_frame(1000, "")), "880203e8");
    EXPECT_EQ(hex(close_frame(1015, "ok")), "880403f76f6b");
    EXPECT_THROW(close_frame(999, ""), std::invalid_argument);
    EXPECT_THROW(close_frame(1016, ""), std::invalid_argument);
    // Checks just the message; that this call throws at all is established by the line before.
    try {
        close_frame(1016, "");
    } catch (std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "CLOSE status must be between 1000 and 1015, got 1016");
    }
    // The two status bytes count toward the payload, so a reason of 123 bytes reaches the 125 that
    // a control frame may carry, and one of 124 must be refused.
    std::string frame = close_frame(1000, std::string(123, 'r'));
    EXPECT_EQ(frame.size(), 2u + 125u);
    EXPECT_EQ(static_cast<unsigned char>(frame[1]), 125);
    EXPECT_THROW(close_frame(1000, std::string(124, 'r')), std::invalid_argument);
}

// --- The reader of client frames ---

const uint8_t MASK[4] = {0x37, 0xfa, 0x21, 0x3d};

// A frame as a browser sends it; `length_form` 16 or 64 forces the extended forms.
std::string client_frame(uint8_t opcode, const std::string &payload, bool fin = true, bool masked = true,
                         int length_form = 0) {
    std::string out;
    out += static_cast<char>((fin ? FIN : 0) | opcode);
    uint64_t n = payload.size();
    uint8_t mask_bit = masked ? MASKED : 0;
    // With length_form 0 the shortest form that fits is chosen. A forced 64 skips both tests and
    // ends in the last branch, so the 5 bytes of "short" are sent with an eight-byte length.
    if (length_form == 0 && n <= 125) {
        out += static_cast<char>(mask_bit | n);
    } else if (length_form == 16 || (length_form == 0 && n <= 0xffff)) {
        out += static_cast<char>(mask_bit | 126);
        // High byte first: a payload of 200 gives 00 c8.
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    // Works on a copy, since unmask changes the bytes in place. Masking is an XOR with the key, so
    // the same function that removes a mask also applies it. The key is written even when the
    // payload is empty, and the reader has to consume it then too.
    std::string body = payload;
    if (masked) {
        out.append(reinterpret_cast<const char *>(MASK), 4);
        unmask(body.data(), body.size(), MASK);
    }
    return out + body;
}

// A stream that hands out at most `step` bytes a call (0: as many as asked).
struct Stream {
    std::string data;
    size_t step = 0;
    size_t pos = 0;
    // The returned function holds a pointer to this Stream and moves its pos, so the Stream must
    // stay alive and in place while the function is used. Once the data has run out it returns an
    // empty string, which is how the reader learns of the end.
    ReadFn reader() {
        return [this](size_t n) {
            size_t take = std::min(n, data.size() - pos);
            if (step) { take = std::min(take, step); }
            std::string out = data.substr(pos, take);
            pos += take;
            return out;
        };
    }
};

// What one call of next should report. The opcode is compared for the UnknownOpcode kind alone, so
// other rows can leave it at 0.
struct Expected {
    Incoming::Kind kind;
    std::string payload = "";
    uint8_t opcode = 0;
};

// Calls next exactly count times on one reader and one stream, so an unfinished fragmented message
// carries over from call to call. It does not stop at a Close or an End; the caller's count
// decides.
std::vector<Incoming> read_all(const std::string &data, size_t count, uint64_t max_message = MAX_MESSAGE_BYTES,
                               size_t step = 0) {
    Stream stream{data, step};
    MessageReader reader(max_message);
    ReadFn read = stream.reader();
    std::vector<Incoming> out;
    for (size_t i = 0; i < count; ++i) out.push_back(reader.next(read));
    return out;
}

std::string text_of(size_t n) {
    std::string s;
    // The running alphabet makes lost or reordered bytes visible, which a single repeated letter
    // would hide.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

TEST(WebsocketReader, StreamsOfClientFrames) {
    using K = Incoming;
    // It is also above 65535, so client_frame gives it the 64-bit length without being forced.
    std::string big = text_of(70000);  // longer than one read chunk
    struct Case {
        const char *name;
        std::string stream;
        // Also sets how many times the reader is called, so a row can end before its stream does:
        // the reserved opcodes row holds two frames but reads one.
        std::vector<Expected> expected;
        // Rows about size lower this to 10. Eleven bytes in one frame are refused from the header
        // alone, as that stream is cut after 2 header and 4 mask bytes and must still give TooBig,
        // not Truncated. Fragments of 6 and 5 bytes are each within the limit, but their sum of 11
        // is not.
        uint64_t max_message = MAX_MESSAGE_BYTES;
    } cases[] = {
        {"empty masked text still has its mask", client_frame(OPCODE_TEXT, "") + client_frame(OPCODE_TEXT, "x"),
         {{K::Text, ""}, {K::Text, "x"}}},
        {"lengths in all three forms",
         client_frame(OPCODE_TEXT, "hi") + client_frame(OPCODE_TEXT, text_of(200)) +
             client_frame(OPCODE_TEXT, big) + client_frame(OPCODE_TEXT, "short", true, true, 64),
         {{K::Text, "hi"}, {K::Text, text_of(200)}, {K::Text, big}, {K::Text, "short"}}},
        {"ping and pong carry their payload",
         client_frame(OPCODE_PING, "abc") + client_frame(OPCODE_PONG, ""), {{K::Ping, "abc"}, {K::Pong, ""}}},
        {"fragments with a ping between them make one message",
         client_frame(OPCODE_TEXT, "Hel", false) + client_frame(OPCODE_PING, "p") +
             client_frame(OPCODE_CONTINUATION, "lo ", false) + client_frame(OPCODE_CONTINUATION, "world") +
             client_frame(OPCODE_TEXT, "next"),
         {{K::Fragment}, {K::Ping, "p"}, {K::Fragment}, {K::Text, "Hello world"}, {K::Text, "next"}}},
        {"binary frames are skipped whole, fragmented or not",
         client_frame(OPCODE_BINARY, "\x81\x85zzzz") + client_frame(OPCODE_BINARY, "b1", false) +
             client_frame(OPCODE_CONTINUATION, "b2") + client_frame(OPCODE_TEXT, "after"),
         {{K::Binary}, {K::Binary}, {K::Fragment}, {K::Text, "after"}}},
        {"a continuation of nothing is skipped",
         client_frame(OPCODE_CONTINUATION, "lost") + client_frame(OPCODE_TEXT, "ok"),
         {{K::StrayContinuation}, {K::Text, "ok"}}},
        {"a new message inside a fragmented one",
         client_frame(OPCODE_TEXT, "a", false) + client_frame(OPCODE_TEXT, "b"), {{K::Fragment}, {K::Interleaved}}},
        {"close comes before the mask test and its payload is drained",
         client_frame(OPCODE_CLOSE_CONN, "\x03\xe8", true, false) + client_frame(OPCODE_CLOSE_CONN, "\x03\xe8"),
         {{K::Close}, {K::Close}, {K::End}}},
        {"unmasked data frame", client_frame(OPCODE_TEXT, "x", true, false), {{K::Unmasked}}},
        {"reserved opcodes", client_frame(0x3, "") + client_frame(0xB, ""), {{K::UnknownOpcode, "", 0x3}}},
        {"too big in one frame: refused before its payload", client_frame(OPCODE_TEXT, text_of(11)).substr(0, 6),
         {{K::TooBig}}, 10},
        {"too big across fragments",
         client_frame(OPCODE_TEXT, text_of(6), false) + client_frame(OPCODE_CONTINUATION, text_of(5)),
         {{K::Fragment}, {K::TooBig}}, 10},
        {"a refused binary frame is bounded too", client_frame(OPCODE_BINARY, text_of(11)), {{K::TooBig}}, 10},
        {"end of stream between frames and after one byte", client_frame(OPCODE_TEXT, "x") + "\x81",
         {{K::Text, "x"}, {K::End}}},
        {"cut in the extended length", client_frame(OPCODE_TEXT, text_of(200)).substr(0, 3), {{K::Truncated}}},
        {"cut in the mask", client_frame(OPCODE_TEXT, "x").substr(0, 4), {{K::Truncated}}},
        {"cut in the payload", client_frame(OPCODE_TEXT, "hello").substr(0, 8), {{K::Truncated}}},
    };
    for (const Case &c : cases) {
        // With step 1 each read returns a single byte at most, so lengths, masks and payloads
        // arrive in pieces and the reader must keep asking until it has them whole. The results
        // must match those of whole reads, also for streams that are cut short.
        for (size_t step : {size_t(0), size_t(1)}) {  // whole reads, and a stream that trickles
            std::vector<Incoming> got = read_all(c.stream, c.expected.size(), c.max_message, step);
            for (size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_EQ(got[i].kind, c.expected[i].kind) << c.name << " #" << i << " step " << step;
                EXPECT_EQ(got[i].payload, c.expected[i].payload) << c.name << " #" << i;
                // Other kinds leave the expected opcode at its default, so comparing it there
                // would say nothing.
                if (c.expected[i].kind == K::UnknownOpcode) {
                    EXPECT_EQ(got[i].opcode, c.expected[i].opcode);
                }
            }
        }
    }
}

}  // namespace

TEST(WebsocketHandshake, OnlyPagesOfThisMachineMayConnect) {
    using trellic::websocket::origin_allowed;
    using O = std::optional<std::string>;
    // An absent header and an empty one are different cases: without an Origin the connection is
    // allowed, with an empty Origin it is refused. Hence the optional strings.
    struct Case {
        O origin, host;
        bool allowed;
    };
    // The host is taken out of the origin before it is judged: scheme, port and anything up to an
    // @ do not count, and case is ignored. A local name must be the whole host or its last label,
    // not its beginning. A page on the host that the Host header names is accepted even if the
    // ports differ, but two empty hosts do not count as a match.
    const Case cases[] = {
        {std::nullopt, O("127.0.0.1:9512"), true},            // not a browser
        {O("http://localhost:5000"), O("127.0.0.1:9512"), true},
        {O("http://LOCALHOST"), std::nullopt, true},
        {O("https://shop.localhost:8443"), O("127.0.0.1:9512"), true},
        {O("http://127.0.0.1:8000"), O("127.0.0.1:9512"), true},
        {O("http://127.1.2.3"), O("127.0.0.1:9512"), true},
        {O("http://[::1]:8000"), O("127.0.0.1:9512"), true},
        {O("http://myapp.test:8000"), O("myapp.test:9512"), true},  // the page's own host
        {O("http://user@localhost:1"), std::nullopt, true},
        {O("https://evil.example"), O("127.0.0.1:9512"), false},
        {O("https://localhost.evil.example"), O("127.0.0.1:9512"), false},
        {O("http://127.0.0.1.evil.example"), O("127.0.0.1:9512"), false},
        {O("http://128.0.0.1"), O("127.0.0.1:9512"), false},
        {O("http://127.0.0.256"), O("127.0.0.1:9512"), false},
        {O("http://localhost@evil.example"), O("127.0.0.1:9512"), false},
        {O("null"), O("127.0.0.1:9512"), false},
        {O(""), O("127.0.0.1:9512"), false},
        {O("http://"), O(""), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(origin_allowed(c.origin, c.host), c.allowed) << (c.origin ? *c.origin : "<none>");
    }
}

TEST(WebsocketProtocol, HostMustNameThisServer) {
    using trellic::websocket::host_allowed;
    using O = std::optional<std::string>;
    // bound is the address the server listens on, written without port or brackets, while the Host
    // header may carry both.
    struct Case {
        O host;
        const char *bound;
        bool allowed;
    };
    // Loopback names and addresses pass, and so does the exact bound address once port and
    // brackets are removed; a neighbouring address does not. The wildcard address is refused even
    // when the server is bound to it, so equality with bound is not enough in that case.
    const Case cases[] = {
        {std::nullopt, "127.0.0.1", true},  // not a browser
        {O("127.0.0.1:9512"), "127.0.0.1", true},
        {O("LOCALHOST:9512"), "127.0.0.1", true},
        {O("app.localhost:9512"), "127.0.0.1", true},
        {O("[::1]:9512"), "::1", true},
        {O("192.168.1.5:9512"), "192.168.1.5", true},  // the bound address
        {O("[fe80::1]:9512"), "fe80::1", true},
        {O("evil.example:9512"), "127.0.0.1", false},  // a rebound name
        {O("evil.example"), "0.0.0.0", false},
        {O("0.0.0.0:9512"), "0.0.0.0", false},
        {O("192.168.1.6:9512"), "192.168.1.5", false},
        {O(""), "127.0.0.1", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(host_allowed(c.host, c.bound), c.allowed) << (c.host ? *c.host : "<none>") << " on " << c.bound;
    }
}
