/*
 * Checks base64_encode against fixed vectors and checks that encoded_size agrees with the length
 * of each result. It then encodes a large random buffer whole and through a Base64Encoder fed in
 * pieces of several sizes. The text must be the same every time, and a small local decoder must
 * turn it back into the input.
 */
#include "sorvane/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace sorvane {
namespace {

struct Base64Case {
  std::string_view name, input, encoded;
};
// Inputs of one, two and three bytes cover two, one and no padding characters. The last two cases
// reach the high bytes and the '+' and '/' characters.
constexpr Base64Case kBase64Cases[] = {
    {"Empty", "", ""},
    {"OneByte", "f", "Zg=="},
    {"TwoBytes", "fo", "Zm8="},
    {"ThreeBytes", "foo", "Zm9v"},
    {"SixBytes", "foobar", "Zm9vYmFy"},
    {"HighBytes", "\xff\xfe\xfd\x01\x80", "//79AYA="},
    {"PlusAndSlash", "\xfb\xef\xbe\xff", "++++/w=="},
};

class Base64EncodeTest : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64EncodeTest, MatchesRfc4648) {
  EXPECT_EQ(base64_encode(GetParam().input), GetParam().encoded);
  // The size comes from the input length alone: four characters per started group of three bytes,
  // so 5 bytes give 8.
  EXPECT_EQ(Base64Encoder::encoded_size(GetParam().input.size()), GetParam().encoded.size());
}

INSTANTIATE_TEST_SUITE_P(All, Base64EncodeTest, ::testing::ValuesIn(kBase64Cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Decodes standard padded base64; enough to check the encoder round-trips.
std::string decode(std::string_view text) {
  auto value = [](char c) -> unsigned {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
    // Any other character maps to 63; '=' never gets here because the loop tests for padding
    // first.
    return c == '+' ? 62u : 63u;
  };
  std::string out;
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    // For "Zg==", Z is 25 and g is 32, so bits >> 16 is 25 * 4 + 32 / 16 = 102, the byte 'f'.
    unsigned bits = value(text[i]) << 18 | value(text[i + 1]) << 12;
    out.push_back(static_cast<char>(bits >> 16));
    if (text[i + 2] == '=') break;
    bits |= value(text[i + 2]) << 6;
    out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (text[i + 3] == '=') break;
    bits |= value(text[i + 3]);
    out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

TEST(Base64EncoderTest, PiecesOfAnySizeGiveTheSameText) {
  // A fixed seed gives the same bytes every run; 10007 leaves two bytes after the last full group,
  // so the text ends in one '='.
  std::mt19937 random(7);
  std::string bytes(10007, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  std::string whole = base64_encode(bytes);
  EXPECT_EQ(decode(whole), bytes);

  // Pieces of 1, 2, 4, 5 and 4096 bytes never line up with groups of three, so the encoder must
  // carry leftover bytes across update calls.
  for (std::size_t piece : {1u, 2u, 4u, 5u, 4096u}) {
    std::string text;
    Base64Encoder encoder;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      encoder.update(std::string_view(bytes).substr(at, piece), text);
    }
    // finish writes out the bytes still held, with padding.
    encoder.finish(text);
    EXPECT_EQ(text, whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace sorvane
