#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvane {

// Standard base64 (RFC 4648 section 4, padded), fed in pieces of any size: the text is appended
// to the caller's string as the bytes arrive, so an image never needs a second whole copy.
class Base64Encoder {
 public:
  // Appends the text of every complete 3-byte group; keeps up to two bytes for the next call.
  void update(std::string_view bytes, std::string& out);
  // Appends the last group with its padding. The encoder can then be used again.
  void finish(std::string& out);

  // Length of the text for `size` bytes, padding included.
  static constexpr std::size_t encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

 private:
  unsigned char pending_[2] = {};
  std::size_t pending_size_ = 0;
};

std::string base64_encode(std::string_view bytes);

}  // namespace sorvane
