/*
 * Tests LineSplitter, which buffers appended chunks and hands out complete lines ending at line
 * feeds. next_line returns one finished line with at most one trailing carriage return removed, or
 * nullopt while no line feed is buffered; take_last_line returns the unterminated remainder once
 * input has ended. The table tests drain every ready line after each append, as a reader loop
 * does, and a long-line test checks that a line spanning thousands of chunks comes out whole.
 */
#include "line_splitter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp_session::detail {
namespace {

struct SplitCase {
  std::string_view name;
  std::vector<std::string_view> chunks;
  std::vector<std::string> lines;  // the last one may come from take_last_line
};

// Worked rows: "b\r\r\n" keeps one \r; "a\n\r" ends with a lone \r, which take_last_line strips to
// nothing and so returns no line; a \r and its \n split over two chunks still count as one line
// end.
const SplitCase kSplitCases[] = {
    {"Nothing", {}, {}},
    {"OneLine", {"abc\n"}, {"abc"}},
    {"EmptyLines", {"\n\n"}, {"", ""}},
    {"CarriageReturnRemovedOnce", {"a\r\n", "b\r\r\n"}, {"a", "b\r"}},
    {"LoneCarriageReturnIsAnEmptyLine", {"\r\n"}, {""}},
    {"CarriageReturnInsideKept", {"a\rb\n"}, {"a\rb"}},
    {"LineAcrossChunks", {"ab", "c", "d\ne", "f\n"}, {"abcd", "ef"}},
    {"CarriageReturnAndLineFeedInDifferentChunks", {"ab\r", "\n"}, {"ab"}},
    {"LastLineWithoutLineFeed", {"a\nlast"}, {"a", "last"}},
    {"LastLineLosesItsCarriageReturn", {"last\r"}, {"last"}},
    {"TrailingLoneCarriageReturnIsNoLine", {"a\n\r"}, {"a"}},
    {"ManyLinesInOneChunk", {"1\n2\n3\n4"}, {"1", "2", "3", "4"}},
};

class LineSplitterTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, SplitsAtLineFeeds) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (std::string_view chunk : GetParam().chunks) {
    splitter.append(chunk);
    while (auto line = splitter.next_line()) lines.push_back(*line);
  }
  // Called once at the end, it yields the remainder that had no line feed, with its carriage
  // return removed, or nothing when that remainder is empty.
  if (auto last = splitter.take_last_line()) lines.push_back(*last);
  EXPECT_EQ(lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(All, LineSplitterTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(LineSplitterLongLineTest, KeepsAHundredMegabyteLineWhole) {
  // 100u << 20 is 104857600 bytes, one hundred mebibytes.
  const std::size_t size = 100u << 20;
  const std::string chunk(64 * 1024, 'x');
  LineSplitter splitter;
  splitter.append("short\nx");
  ASSERT_EQ(splitter.next_line(), "short");
  // appended starts at 1 to count the "x" already buffered after "short\n"; the min cuts the last
  // chunk so exactly size bytes of x are appended in total.
  for (std::size_t appended = 1; appended < size; appended += chunk.size()) {
    splitter.append(std::string_view(chunk).substr(0, std::min(chunk.size(), size - appended)));
    ASSERT_EQ(splitter.next_line(), std::nullopt);
  }
  // The \r before the line feed is stripped, so the finished line is exactly size bytes and holds
  // nothing but x.
  splitter.append("\r\nnext\n");
  auto line = splitter.next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), size);
  EXPECT_EQ(line->find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(splitter.next_line(), "next");
}

}  // namespace
}  // namespace mcp_session::detail
