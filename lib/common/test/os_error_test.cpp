#include "common/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace common {
namespace {

TEST(OsErrorTextTest, AppendsCodeToSystemMessage) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace common
