#include "common/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace common {
namespace {

#ifdef _WIN32
// The message texts depend on the Windows language and version; their shape does not.
TEST(OsErrorTextTest, AppendsCodeToSystemMessageWithoutLineEnd) {
  for (int code : {2, 5, 32}) {  // file not found, access denied, sharing violation
    std::string text = os_error_text(code);
    std::string suffix = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), suffix.size()) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  }
}

TEST(OsErrorTextTest, UnknownCodeStillCarriesIt) {
  std::string text = os_error_text(0x7654321);
  EXPECT_NE(text.find("(os error 124076833)"), std::string::npos) << text;
}
#else
TEST(OsErrorTextTest, AppendsCodeToSystemMessage) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}
#endif

}  // namespace
}  // namespace common
