// The signature of bytecode cache entries: HMAC-SHA256 (RFC 2104) computed here,
// without the interpreter. Its own SHA-256 hashes several times faster than the
// interpreter's `_sha256`, and `hashlib` would start OpenSSL, several
// milliseconds of every run; every entry of a warm start is checked.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace trellic::objects {

// The 32-byte SHA-256 digest of the concatenation of `parts`.
std::string sha256(std::initializer_list<std::string_view> parts);

// The 32-byte HMAC-SHA256 of the concatenation of `parts` under `key`.
std::string hmac_sha256(std::string_view key, std::initializer_list<std::string_view> parts);

// The same under one key for many messages: the key's two padded blocks are
// hashed once, when it is made.
class HmacSha256 {
public:
    explicit HmacSha256(std::string_view key);
    std::string sign(std::initializer_list<std::string_view> parts) const;

private:
    std::array<uint32_t, 8> inner_{}, outer_{};
};

// Whether blocks go to the processor's SHA instructions (when it has them):
// on unless turned off, for the tests of the portable rounds. Returns the
// setting it replaces.
bool set_sha_instructions(bool on);

}  // namespace trellic::objects
