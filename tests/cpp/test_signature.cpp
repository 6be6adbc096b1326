// The bytecode cache's digests against the standard library, across the block
// and padding boundaries, split into parts at every boundary too, with keys
// shorter and longer than a block.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <utility>
#include <vector>

#include "trellic/objects/modules/signature.h"

namespace py = pybind11;
using trellic::objects::hmac_sha256;
using trellic::objects::sha256;

namespace {

std::string data_of(size_t n, int seed) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += static_cast<char>((i * 37 + seed) & 0xff);
    return data;
}

}  // namespace

class BytecodeSignature : public testing::TestWithParam<bool> {};

// With the processor's SHA instructions (where it has them) and the portable rounds.
INSTANTIATE_TEST_SUITE_P(Both, BytecodeSignature, testing::Bool());

TEST_P(BytecodeSignature, Sha256AndHmacAgreeWithTheStandardLibrary) {
    bool before = trellic::objects::set_sha_instructions(GetParam());
    struct Restore {
        bool on;
        ~Restore() { trellic::objects::set_sha_instructions(on); }
    } restore{before};
    py::module_ hashlib = py::module_::import("hashlib");
    py::module_ hmac = py::module_::import("hmac");
    EXPECT_EQ(sha256({"abc"}), std::string(py::bytes(hashlib.attr("sha256")(py::bytes("abc")).attr("digest")())));
    // One prepared key of each size signs every message.
    std::vector<std::pair<std::string, trellic::objects::HmacSha256>> keys;
    for (size_t key_size : {0, 32, 64, 65, 200}) {
        std::string key = data_of(key_size, 5);
        keys.emplace_back(key, trellic::objects::HmacSha256(key));
    }
    for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4567}) {
        std::string data = data_of(n, 11);
        std::string expected = py::bytes(hashlib.attr("sha256")(py::bytes(data)).attr("digest")());
        EXPECT_EQ(sha256({data}), expected) << n;
        for (size_t cut : {size_t(0), n / 3, n})
            EXPECT_EQ(sha256({std::string_view(data).substr(0, cut), std::string_view(data).substr(cut)}), expected)
                << n << " cut at " << cut;
        for (const auto &[key, prepared] : keys) {
            std::string mac = py::bytes(
                hmac.attr("new")(py::bytes(key), py::bytes(data), py::str("sha256")).attr("digest")());
            std::string_view first = std::string_view(data).substr(0, n / 2), rest = std::string_view(data).substr(n / 2);
            EXPECT_EQ(hmac_sha256(key, {first, rest}), mac) << n << " key " << key.size();
            EXPECT_EQ(prepared.sign({first, rest}), mac) << n << " prepared key " << key.size();
        }
    }
}
