#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A URL of a special scheme (http, https, ws, wss, ftp) as the WHATWG URL Standard parses it.
// Every component is held in its serialised form: percent-encoded, the host lower-cased and in
// ASCII (IPv4 dotted, IPv6 bracketed and compressed).
struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL Standard's serialisation (what URL.href gives), fragment included.
  std::string href() const;
  // The serialisation without the fragment: what goes on the wire.
  std::string href_without_fragment() const;
  // The explicit port, or the scheme's default one.
  std::uint16_t port_or_default() const;
};

// The URL Standard's basic URL parser: input, resolved against base when it is relative.
// std::nullopt when the standard's parser fails, and for schemes other than the special ones
// above (file and non-special schemes are not parsed here).
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace http
