/*
 * Reads the current user's proxy values from the registry: opens the Internet Settings key
 * read-only, fetches ProxyEnable as a DWORD and ProxyServer and ProxyOverride as strings, and
 * converts the strings from UTF-16 to UTF-8. Only a key that cannot be opened gives std::nullopt;
 * a missing value keeps its default of 0 or empty.
 */
#include "platform/proxy_registry.hpp"

#include <cwchar>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace http::platform {
namespace {

constexpr wchar_t kInternetSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  // The first call only measures; passing the length explicitly keeps any terminator out of the
  // count, so out holds exactly the converted bytes.
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// A missing or unreadable value reads as empty: the settings then simply lack it.
std::string read_string(HKEY key, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
      bytes == 0) {
    return {};
  }
  // The size RegGetValueW reports is in bytes and counts the terminating null, which wcsnlen trims
  // off below.
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return to_utf8(value);
}

struct KeyCloser {
  HKEY key;
  ~KeyCloser() { RegCloseKey(key); }
};

}  // namespace

std::optional<InternetSettings> read_internet_settings() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Closes the key on every return path once the open has succeeded.
  KeyCloser closer{key};
  InternetSettings settings;
  DWORD enable = 0;
  DWORD bytes = sizeof(enable);
  if (RegGetValueW(key, nullptr, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enable, &bytes) ==
      ERROR_SUCCESS) {
    settings.proxy_enable = enable;
  }
  settings.proxy_server = read_string(key, L"ProxyServer");
  settings.proxy_override = read_string(key, L"ProxyOverride");
  return settings;
}

}  // namespace http::platform
