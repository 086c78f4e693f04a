/*
 * Tests FileReader on real files in a temporary directory made for each test. It covers byte-exact
 * reading with size_hint, the errors for a missing file, a directory and a name that holds NUL,
 * and whether other code may append to and delete a file while it is open. Error checks compare
 * only the " (os error N)" suffix, because the system supplies the description before it.
 */
#include "common/file_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace common {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr std::string_view kDirectoryError = " (os error 5)";      // access denied, at open
constexpr std::string_view kInvalidNameError = " (os error 123)";  // ERROR_INVALID_NAME
#else
constexpr std::string_view kDirectoryError = " (os error 21)";    // EISDIR, at the first read
constexpr std::string_view kInvalidNameError = " (os error 22)";  // EINVAL
#endif

class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the test name gives each test its own directory, so tests never see each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("file_reader_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& content) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  static Result<std::string> read_all(FileReader& reader) {
    std::string text;
    char chunk[3];  // several reads even for small files
    for (;;) {
      auto count = reader.read(chunk);
      if (!count) return Error{count.error().message};
      // A zero count is end of file; an error message is passed on unchanged.
      if (count.value() == 0) return text;
      text.append(chunk, count.value());
    }
  }

  fs::path dir_;
};

TEST_F(FileReaderTest, ReadsBytesUnchangedWithSize) {
  // The content holds CR LF, NUL, 0x1A and a non-UTF-8 byte to show that reading is binary on
  // every platform.
  std::string content("a\r\nb\n\0\x1a\xff", 8);  // no text-mode translation, no end at ^Z
  auto reader = FileReader::open(write_file("bytes.bin", content));
  ASSERT_TRUE(reader) << reader.error().message;
  // The file is regular, so size_hint equals the byte count, 8 here.
  EXPECT_EQ(reader.value().size_hint(), content.size());
  auto text = read_all(reader.value());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text.value(), content);
}

TEST_F(FileReaderTest, MissingFileFailsWithOsErrorTwo) {
  auto reader = FileReader::open((dir_ / "missing.png").string());
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().message.ends_with(" (os error 2)")) << reader.error().message;
}

// POSIX opens a directory and fails at the first read with EISDIR, while Windows refuses at open,
// so the test accepts failure in either place.
TEST_F(FileReaderTest, DirectoryFailsAtOpenOrFirstRead) {
  auto reader = FileReader::open(dir_.string());
  std::string message;
  if (!reader) {
    message = reader.error().message;
  } else {
    auto text = read_all(reader.value());
    ASSERT_FALSE(text);
    message = text.error().message;
  }
  EXPECT_TRUE(message.ends_with(kDirectoryError)) << message;
}

TEST_F(FileReaderTest, NameHoldingNulFailsInsteadOfOpeningItsFirstPart) {
  std::string path = write_file("real.png", "not to be read");
  // If NUL were not rejected first, the system would see only the part before it, the name of
  // real.png.
  auto reader = FileReader::open(path + std::string("\0.png", 5));
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().message.ends_with(kInvalidNameError)) << reader.error().message;
}

TEST_F(FileReaderTest, OthersMayWriteAndDeleteTheFileWhileItIsOpen) {
  std::string path = write_file("shared.txt", "before");
  auto reader = FileReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  {
    // On Windows, appending and removing while the reader is open work only because of the sharing
    // flags passed at open.
    std::ofstream writer(path, std::ios::binary | std::ios::app);
    EXPECT_TRUE(writer.is_open());
  }
  std::error_code error;
  EXPECT_TRUE(fs::remove(path, error)) << error.message();
}

}  // namespace
}  // namespace common
