// Reads lines "INPUT BASE", each field in hexadecimal (BASE may be "-" for none), and writes for
// each the URL parser's serialisation, or "failure". Node's URL answers the same lines in
// url_differential.mjs.
#include "http/url.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::string from_hex(std::string_view hex) {
  auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  }
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string_view fields = line;
    std::size_t space = fields.find(' ');
    std::string input = from_hex(fields.substr(0, space));
    std::string_view base_field = space == std::string_view::npos ? "-" : fields.substr(space + 1);
    std::optional<http::Url> base;
    if (base_field != "-") {
      base = http::parse_url(from_hex(base_field));
      if (!base) {
        std::cout << "failure\n";
        continue;
      }
    }
    auto url = http::parse_url(input, base ? &*base : nullptr);
    std::cout << (url ? url->href() : std::string("failure")) << '\n';
  }
  return 0;
}
