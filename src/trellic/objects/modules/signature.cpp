// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104). Blocks are compressed by
// the processor's SHA instructions where it has them (a tenth of the work of
// the portable rounds), else by the portable rounds.
#include "trellic/objects/modules/signature.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
// Gates every use of the SHA intrinsics, so builds for other processors contain the portable
// rounds alone.
#define TRELLIC_SHA_INSTRUCTIONS 1
#endif

namespace trellic::objects {

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Needs n from 1 to 31: with n at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef TRELLIC_SHA_INSTRUCTIONS
// Leaf 1 reports SSSE3 and SSE4.1, which the shuffles and blends need; leaf 7 reports SHA itself.
// All three must be present, and a leaf the processor doesn't offer counts as a no.
bool cpu_has_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_SHA) != 0;
}

// One block by the SHA extensions: the state is kept as the pairs ABEF and
// CDGH that the round instruction takes, four message words per step.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_instructions(uint32_t state[8],
                                                                           const unsigned char *p) {
    // Reverses the bytes inside each 32-bit lane, because message words are big-endian and the
    // loads are little-endian.
    const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);  // CDAB
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);
    // Kept because the block's result is the sum of the incoming state and the state after the
    // rounds.
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];
    for (int g = 0; g < 16; ++g) {
        __m128i &cur = w[g % 4];
        if (g < 4) cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g)), byte_order);
        __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRound + 4 * g)));
        // Two rounds, using the low two words of msg. The result is the new ABEF, while the old
        // ABEF serves as the new CDGH, so the two variables swap roles here and swap back at the
        // second call below.
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
        if (g >= 3 && g < 15) {  // the next four words, from the sixteen before them
            __m128i &next = w[(g + 1) % 4];
            // Adds the words seven places back. At g = 3 this forms words 16 to 19 by adding words
            // 9 to 12 to w[0], which already went through msg1 at g = 1. It must read the previous
            // group before the msg1 step below overwrites it.
            next = _mm_add_epi32(next, _mm_alignr_epi8(cur, w[(g + 3) % 4], 4));
            next = _mm_sha256msg2_epu32(next, cur);
        }
        // The shuffle moves the upper two words of msg to the low half, where the instruction
        // reads them.
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));
        // Starts the group three steps ahead, in the slot of the group just used. It stops after g
        // = 12, which prepares the last group, 15.
        if (g >= 1 && g < 13) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], cur);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
    tmp = _mm_shuffle_epi32(abef, 0x1B);   // FEBA
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);  // DCHG
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(tmp, cdgh, 0xF0));      // DCBA
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(cdgh, tmp, 8));  // HGFE
}
#endif

// Detection runs once, on the first call. Returning a reference lets set_sha_instructions change
// the value that compress reads for each block.
bool &hardware_flag() {
#ifdef TRELLIC_SHA_INSTRUCTIONS
    static bool on = cpu_has_sha();
#else
    static bool on = false;
#endif
    return on;
}

// Streaming hash: update may be called repeatedly, then digest once, since digest feeds the
// padding into the same state.
class Sha256 {
public:
    Sha256() = default;
    // Going on from the state after whole blocks of `length` bytes.
    Sha256(const std::array<uint32_t, 8> &state, uint64_t length) : length_(length) {
        // `length` must be a multiple of 64, as the buffer starts empty. It is counted so that the
        // padding records the bytes hashed earlier too.
        std::copy(state.begin(), state.end(), state_);
    }
    // The state after whole blocks (the padded key of an HMAC).
    std::array<uint32_t, 8> state() const {
        std::array<uint32_t, 8> out{};
        // Bytes still waiting in block_ are not reflected here.
        std::copy(state_, state_ + 8, out.begin());
        return out;
    }

    void update(std::string_view data) {
        const auto *in = reinterpret_cast<const unsigned char *>(data.data());
        size_t n = data.size();
        length_ += n;
        // Tops up a partial block first. With 60 bytes waiting and 10 arriving, 4 complete the
        // block and the other 6 are buffered at the end.
        if (used_) {
            size_t take = std::min(n, sizeof block_ - used_);
            std::memcpy(block_ + used_, in, take);
            used_ += take, in += take, n -= take;
            if (used_ < sizeof block_) return;
            compress(block_);
            used_ = 0;
        }
        // Whole blocks are compressed straight from the caller's memory, without passing through
        // block_.
        for (; n >= sizeof block_; in += sizeof block_, n -= sizeof block_) compress(in);
        std::memcpy(block_, in, n);
        used_ = n;
    }

    std::string digest() {
        // Taken before the padding goes through update, which adds to length_.
        uint64_t bits = length_ * 8;
        unsigned char tail[72] = {0x80};
        // Pads to 56 bytes modulo 64, leaving 8 for the bit count. With 55 bytes waiting pad is 1;
        // with 56 it is 64, spilling into a second block and filling all 72 bytes of tail. It is
        // at least 1, so the 0x80 marker always fits.
        size_t pad = (used_ < 56 ? 56 : 120) - used_;
        for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        update(std::string_view(reinterpret_cast<const char *>(tail), pad + 8));
        std::string out(32, '\0');
        for (int i = 0; i < 32; ++i) out[i] = static_cast<char>(state_[i / 4] >> (24 - 8 * (i % 4)));
        return out;
    }

private:
    void compress(const unsigned char *p) {
#ifdef TRELLIC_SHA_INSTRUCTIONS
        if (hardware_flag()) return compress_sha_instructions(state_, p);
#endif
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        // Eight rounds at a time with the working variables renamed in place of
        // shifted: the compiler keeps them all in registers.
        auto round = [&w](uint32_t a, uint32_t b, uint32_t c, uint32_t &d, uint32_t e, uint32_t f, uint32_t g,
                          uint32_t &h, int i) {
            // The term g ^ (e & (f ^ g)) picks the bit of f where e is 1 and that of g where e is
            // 0.
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + kRound[i] + w[i];
            // The last term is the bitwise majority of a, b and c.
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
            d += t1;
            h = t1 + t2;
        };
        // Each call shifts the names by one place, so after eight the variables are back in their
        // own roles and the loop can repeat.
        for (int i = 0; i < 64; i += 8) {
            round(a, b, c, d, e, f, g, h, i);
            round(h, a, b, c, d, e, f, g, i + 1);
            round(g, h, a, b, c, d, e, f, i + 2);
            round(f, g, h, a, b, c, d, e, i + 3);
            round(e, f, g, h, a, b, c, d, i + 4);
            round(d, e, f, g, h, a, b, c, i + 5);
            round(c, d, e, f, g, h, a, b, i + 6);
            round(b, c, d, e, f, g, h, a, i + 7);
        }
        state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
        state_[4] += e, state_[5] += f, state_[6] += g, state_[7] += h;
    }

    uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    // Bytes waiting in block_, below 64 whenever update returns.
    size_t used_ = 0;
    uint64_t length_ = 0;
};

}  // namespace

// Returns the previous setting so a caller can restore it. Asking for the instructions on a
// processor without them leaves the portable rounds in use.
bool set_sha_instructions(bool on) {
    bool had = hardware_flag();
#ifdef TRELLIC_SHA_INSTRUCTIONS
    hardware_flag() = on && cpu_has_sha();
#else
    (void)on;
#endif
    return had;
}

// The parts are hashed as one continuous string: {"ab", "c"} gives the same digest as {"abc"}.
std::string sha256(std::initializer_list<std::string_view> parts) {
    Sha256 hash;
    for (std::string_view part : parts) hash.update(part);
    return hash.digest();
}

HmacSha256::HmacSha256(std::string_view key) {
    constexpr size_t kBlock = 64;
    // A key of 65 bytes becomes its 32-byte digest and then 32 zeros; one of exactly 64 is used as
    // it is.
    std::string padded = key.size() > kBlock ? sha256({key}) : std::string(key);
    padded.resize(kBlock, '\0');
    std::string inner(kBlock, '\0'), outer(kBlock, '\0');
    for (size_t i = 0; i < kBlock; ++i) {
        inner[i] = static_cast<char>(padded[i] ^ 0x36);
        outer[i] = static_cast<char>(padded[i] ^ 0x5c);
    }
    Sha256 inner_hash, outer_hash;
    inner_hash.update(inner);
    outer_hash.update(outer);
    // Each hash has taken exactly one block, so its state is complete and sign can resume from it
    // without touching the key again.
    inner_ = inner_hash.state();
    outer_ = outer_hash.state();
}

std::string HmacSha256::sign(std::initializer_list<std::string_view> parts) const {
    constexpr uint64_t kBlock = 64;
    Sha256 hash(inner_, kBlock);
    for (std::string_view part : parts) hash.update(part);
    std::string digest = hash.digest();
    // The outer hash covers the 64-byte key block and the 32-byte inner digest, so its padding
    // records 96 bytes.
    Sha256 outer(outer_, kBlock);
    outer.update(digest);
    return outer.digest();
}

// Prepares the key on each call; for many messages under one key, a kept HmacSha256 does that work
// once.
std::string hmac_sha256(std::string_view key, std::initializer_list<std::string_view> parts) {
    return HmacSha256(key).sign(parts);
}

}  // namespace trellic::objects
