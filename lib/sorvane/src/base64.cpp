#include "sorvane/base64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(_MSC_VER)
#include <stdlib.h>
#endif

namespace sorvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: one lookup per half of a 3-byte group.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t i = 0; i < 4096; ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return table;
}
constexpr auto kPairs = make_pair_table();

std::uint64_t load_big_endian_64(const unsigned char* in) {
  std::uint64_t value;
  std::memcpy(&value, in, sizeof value);
  if constexpr (std::endian::native == std::endian::big) return value;
#if defined(_MSC_VER)
  return _byteswap_uint64(value);
#else
  return __builtin_bswap64(value);
#endif
}

// Encodes size / 3 whole groups from in to out.
void encode_groups(const unsigned char* in, std::size_t size, char* out) {
  std::size_t groups = size / 3;
  // Two groups per 8-byte load (its last two bytes unused, so a load needs eight readable
  // bytes), four loads per step so the lookups of different loads overlap.
  auto encode_two = [](const unsigned char* from, char* to) {
    std::uint64_t bits = load_big_endian_64(from);
    char text[8];
    std::memcpy(text, &kPairs[(bits >> 52) & 0xFFF], 2);
    std::memcpy(text + 2, &kPairs[(bits >> 40) & 0xFFF], 2);
    std::memcpy(text + 4, &kPairs[(bits >> 28) & 0xFFF], 2);
    std::memcpy(text + 6, &kPairs[(bits >> 16) & 0xFFF], 2);
    std::memcpy(to, text, 8);
  };
  while (groups >= 8 && size >= 26) {
    encode_two(in, out);
    encode_two(in + 6, out + 8);
    encode_two(in + 12, out + 16);
    encode_two(in + 18, out + 24);
    in += 24;
    out += 32;
    size -= 24;
    groups -= 8;
  }
  while (groups >= 2 && size >= 8) {
    encode_two(in, out);
    in += 6;
    out += 8;
    size -= 6;
    groups -= 2;
  }
  for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, kPairs[bits >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[bits & 0xFFF].data(), 2);
  }
}

// Appends `count` characters to out, written by write(first) straight into the string's memory.
// With resize_and_overwrite (C++23) the new characters are never zero-filled first; the
// capacity grows at least twice over, so a text that was not reserved still grows in few steps.
template <class Write>
void append_written(std::string& out, std::size_t count, Write write) {
  std::size_t old_size = out.size();
  if (out.capacity() < old_size + count) {
    out.reserve(std::max(old_size + count, out.capacity() * 2));
  }
#if defined(__cpp_lib_string_resize_and_overwrite)
  out.resize_and_overwrite(old_size + count, [&](char* data, std::size_t size) {
    write(data + old_size);
    return size;
  });
#else
  out.resize(old_size + count);
  write(out.data() + old_size);
#endif
}

}  // namespace

void Base64Encoder::update(std::string_view bytes, std::string& out) {
  auto in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  if (pending_size_ > 0) {
    while (pending_size_ < 2 && size > 0) {
      pending_[pending_size_++] = *in++;
      --size;
    }
    if (size == 0) return;
    unsigned char group[3] = {pending_[0], pending_[1], *in++};
    --size;
    append_written(out, 4, [&](char* text) { encode_groups(group, 3, text); });
    pending_size_ = 0;
  }
  std::size_t whole = size / 3 * 3;
  append_written(out, whole / 3 * 4, [&](char* text) { encode_groups(in, whole, text); });
  for (std::size_t i = whole; i < size; ++i) pending_[pending_size_++] = in[i];
}

void Base64Encoder::finish(std::string& out) {
  if (pending_size_ == 0) return;
  std::uint32_t bits = std::uint32_t{pending_[0]} << 16;
  if (pending_size_ == 2) bits |= std::uint32_t{pending_[1]} << 8;
  append_written(out, 4, [&](char* text) {
    text[0] = kAlphabet[(bits >> 18) & 63];
    text[1] = kAlphabet[(bits >> 12) & 63];
    text[2] = pending_size_ == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
    text[3] = '=';
  });
  pending_size_ = 0;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(Base64Encoder::encoded_size(bytes.size()));
  Base64Encoder encoder;
  encoder.update(bytes, out);
  encoder.finish(out);
  return out;
}

}  // namespace sorvane
