#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace http::platform {

// The proxy values of the current user's Internet Settings, as stored (UTF-8).
struct InternetSettings {
  std::uint32_t proxy_enable = 0;
  std::string proxy_server;
  std::string proxy_override;
};

// Reads HKCU "Software\Microsoft\Windows\CurrentVersion\Internet Settings". std::nullopt
// where there is no such key, and always on systems other than Windows.
std::optional<InternetSettings> read_internet_settings();

}  // namespace http::platform
