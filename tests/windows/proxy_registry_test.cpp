/*
 * Tests read_internet_settings against per-user Internet Settings values in the registry. The
 * fixture creates a scratch key named with the process id and overrides HKEY_CURRENT_USER with it
 * for this process. Each test writes values with set_string and set_dword, closes the key, then
 * calls the reader. TearDown removes the override before deleting the scratch tree, so the delete
 * resolves against the real hive.
 */
#include "platform/proxy_registry.hpp"

#include <gtest/gtest.h>

#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace http::platform {
namespace {

constexpr wchar_t kInternetSettings[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Points HKEY_CURRENT_USER of this process at a scratch key while the test runs, so the
// reader sees the values written here and the user's own settings are never touched.
class ProxyRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a key.
    scratch_path_ = L"Software\\sorvane-test-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, scratch_path_.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &scratch_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, scratch_), ERROR_SUCCESS);
  }
  void TearDown() override {
    // The override must go first. Otherwise HKEY_CURRENT_USER would still point at scratch_ and
    // the path below would not be found.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(scratch_);
    RegDeleteTreeW(HKEY_CURRENT_USER, scratch_path_.c_str());
  }

  // Creates the key under scratch_, which the reader sees as HKEY_CURRENT_USER plus
  // kInternetSettings. The caller closes it.
  HKEY settings_key() {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(scratch_, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  static void set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
    // The size includes the terminating null. For example, L"1" is 2 wchar_t, or 4 bytes.
    auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    ASSERT_EQ(
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes),
        ERROR_SUCCESS);
  }
  static void set_dword(HKEY key, const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
  }

  std::wstring scratch_path_;
  HKEY scratch_ = nullptr;
};

TEST_F(ProxyRegistryTest, NoKeyGivesNoSettings) {
  // Without the Internet Settings key the reader returns nullopt rather than empty settings.
  EXPECT_EQ(read_internet_settings(), std::nullopt);
}

TEST_F(ProxyRegistryTest, ReadsTheThreeValuesAsUtf8) {
  HKEY key = settings_key();
  set_dword(key, L"ProxyEnable", 1);
  set_string(key, L"ProxyServer", L"http=proxy:8080;https=secure:8443");
  set_string(key, L"ProxyOverride", L"<local>;*.b\u00fccher.example");
  RegCloseKey(key);

  auto settings = read_internet_settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->proxy_enable, 1u);
  EXPECT_EQ(settings->proxy_server, "http=proxy:8080;https=secure:8443");
  // ü, written as UTF-16, comes back as its two UTF-8 bytes.
  EXPECT_EQ(settings->proxy_override,
            "<local>;*.b\xc3\xbc"
            "cher.example");
}

TEST_F(ProxyRegistryTest, MissingOrMistypedValuesReadAsEmpty) {
  HKEY key = settings_key();
  set_string(key, L"ProxyEnable", L"1");  // a string, not a DWORD
  set_dword(key, L"ProxyServer", 7);      // a DWORD, not a string
  RegCloseKey(key);

  // The key exists, so settings are still present. Mistyped values read as 0 or "", and the absent
  // ProxyOverride reads as "".
  auto settings = read_internet_settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->proxy_enable, 0u);
  EXPECT_EQ(settings->proxy_server, "");
  EXPECT_EQ(settings->proxy_override, "");
}

}  // namespace
}  // namespace http::platform
