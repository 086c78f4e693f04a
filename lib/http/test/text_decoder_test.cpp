/*
 * Tests the text decoder and the encoding label lookup. Labels are checked against the encodings
 * they must name or reject. Decoding is checked first on hand-picked byte strings, covering errors
 * and bytes put back after a failed sequence. It is then checked on every entry of each generated
 * index: each pointer is written as bytes the way the matching encoder writes it, and the decoded
 * text must equal the UTF-8 form of the index's code point. utf8 and bytes_of build expected text
 * and input bytes, and decodes_index walks one index.
 */
#include "http/text_decoder.hpp"

#include "encoding_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace http {
namespace {

using namespace std::string_view_literals;

// Gives decode an empty output string and returns what it wrote there for the whole input.
std::string decoded(Encoding encoding, std::string_view bytes) {
  std::string text;
  decode(encoding, bytes, text);
  return text;
}

// Encodes a code point as UTF-8 without checking it. For example, U+00E9 gives 0xC0 | (0xE9 >> 6)
// = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9. Surrogates and values above U+10FFFF are encoded
// anyway.
std::string utf8(char32_t code_point) {
  std::string out;
  auto byte = [](char32_t bits) { return static_cast<char>(static_cast<unsigned char>(bits)); };
  if (code_point < 0x80) {
    out += byte(code_point);
  } else if (code_point < 0x800) {
    out += byte(0xC0 | (code_point >> 6));
    out += byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += byte(0xE0 | (code_point >> 12));
    out += byte(0x80 | ((code_point >> 6) & 0x3F));
    out += byte(0x80 | (code_point & 0x3F));
  } else {
    out += byte(0xF0 | (code_point >> 18));
    out += byte(0x80 | ((code_point >> 12) & 0x3F));
    out += byte(0x80 | ((code_point >> 6) & 0x3F));
    out += byte(0x80 | (code_point & 0x3F));
  }
  return out;
}

// Turns each value into one byte. Values above 0xFF would keep only their low eight bits, so
// callers pass byte values only.
std::string bytes_of(std::initializer_list<std::size_t> values) {
  std::string out;
  for (std::size_t value : values) out += static_cast<char>(static_cast<unsigned char>(value));
  return out;
}

TEST(EncodingLabel, NamesTheStandardsEncodings) {
  struct Case {
    std::string_view label;
    std::optional<Encoding> encoding;
  };
  // Labels match only after trimming ASCII whitespace and ignoring ASCII case. Inner spaces, other
  // whitespace and unknown labels give nullopt. The last case is built with an explicit length so
  // its NUL stays inside the label rather than ending it.
  const Case cases[] = {
      {"utf-8", Encoding::Utf8},
      {" \t\n\f\rUTF8 ", Encoding::Utf8},
      {"x-mac-roman", Encoding::Macintosh},
      {"iso88592", Encoding::Iso8859_2},
      {"csisolatingreek", Encoding::Iso8859_7},
      {"iso-8859-6-i", Encoding::Iso8859_6},
      {"ISO-8859-8-I", Encoding::Iso8859_8I},
      {"x-mac-cyrillic", Encoding::XMacCyrillic},
      {"x-mac-ukrainian", Encoding::XMacCyrillic},
      {"x-user-defined", Encoding::XUserDefined},
      {"csiso2022kr", Encoding::Replacement},
      {"hz-gb-2312", Encoding::Replacement},
      {"iso-2022-cn", Encoding::Replacement},
      {"iso-2022-cn-ext", Encoding::Replacement},
      {"iso-2022-kr", Encoding::Replacement},
      {"replacement", Encoding::Replacement},
      {"latin1", Encoding::Windows1252},
      {"us-ascii", Encoding::Windows1252},
      {"iso-8859-9", Encoding::Windows1254},
      {"tis-620", Encoding::Windows874},
      {"gb2312", Encoding::Gbk},
      {"gb18030", Encoding::Gb18030},
      {"big5-hkscs", Encoding::Big5},
      {"windows-31j", Encoding::ShiftJis},
      {"ks_c_5601-1987", Encoding::EucKr},
      {"utf-16", Encoding::Utf16Le},
      {"unicodefffe", Encoding::Utf16Be},
      {"koi8-ru", Encoding::Koi8U},
      {"866", Encoding::Ibm866},
      {"", std::nullopt},
      {"utf-7", std::nullopt},
      {"utf 8", std::nullopt},
      {"\vutf-8", std::nullopt},            // vertical tab is not ASCII whitespace
      {"\xC2\xA0utf-8", std::nullopt},      // nor is a no-break space
      {"latin\xE2\x84\xAA", std::nullopt},  // nor does the Kelvin sign fold to k
      {"x-unicode20utf8-and-then-some", std::nullopt},
      {std::string_view("utf-8\0", 6), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
  }
}

// Spot checks read off the standard's index files and algorithms by hand, so a fault of the
// generator shows here even where the round trips below agree with it.
TEST(TextDecoder, DecodesTheStandardsExamples) {
  struct Case {
    Encoding encoding;
    std::string_view bytes;
    std::string_view text;
  };
  // Where a multi-byte sequence fails on a byte that could start something else, that byte is
  // decoded afresh after the U+FFFD, as in the cases marked put back.
  const Case cases[] = {
      {Encoding::Koi8U, "\xAE", "\u045E"},
      {Encoding::Windows1258, "A\xCC", "A\u0300"},  // no composition to U+00C0
      {Encoding::Iso8859_3, "\xA5", "\uFFFD"},      // unassigned
      {Encoding::Macintosh, "\x80", "\u00C4"},
      {Encoding::Windows1252, "\x81\x80", "\u0081\u20AC"},
      {Encoding::XUserDefined, "a\x80\xFF", "a\uF780\uF7FF"},
      {Encoding::Gbk, "\x80\xA2\xE3", "\u20AC\u20AC"},
      {Encoding::Gb18030, "\x81\x40\x81\x41", "\u4E02\u4E04"},
      {Encoding::Gb18030, "\x81\x30\x81\x30", "\u0080"},
      {Encoding::Gb18030, "\x84\x31\xA4\x39", "\uFFFF"},      // pointer 39419
      {Encoding::Gb18030, "\x84\x31\xA5\x30", "\uFFFD"},      // 39420: no code point
      {Encoding::Gb18030, "\x81\x35\xF4\x37", "\uE7C7"},      // pointer 7457
      {Encoding::Gb18030, "\x90\x30\x81\x30", "\U00010000"},  // pointer 189000
      {Encoding::Gb18030, "\xE3\x32\x9A\x35", "\U0010FFFF"},  // pointer 1237575
      {Encoding::Gb18030, "\xE3\x32\x9A\x36", "\uFFFD"},      // 1237576
      {Encoding::Gb18030, "\x81\x30\x81\x41",
       "\uFFFD"
       "0\u4E04"},  // three bytes put back
      {Encoding::Gb18030, "\x81\x30\x41",
       "\uFFFD"
       "0A"},                                         // two bytes put back
      {Encoding::Gb18030, "\x81\x7F", "\uFFFD\x7F"},  // ASCII put back
      {Encoding::Gb18030, "\x81\xFF", "\uFFFD"},
      {Encoding::Gb18030, "\xFF", "\uFFFD"},
      {Encoding::Gb18030, "\x81", "\uFFFD"},
      {Encoding::Gb18030, "\x81\x30", "\uFFFD"},
      {Encoding::Gb18030, "\x81\x30\x81", "\uFFFD"},
      {Encoding::Big5, "\xA4\x40", "\u4E00"},
      {Encoding::Big5, "\x87\x40", "\u43F0"},      // pointer 942, the index's first
      {Encoding::Big5, "\x89\x40", "\U0002A3A9"},  // above U+FFFF
      {Encoding::Big5, "\x88\x62\x88\x64\x88\xA3\x88\xA5",
       "\u00CA\u0304\u00CA\u030C\u00EA\u0304\u00EA\u030C"},
      {Encoding::Big5, "\x80", "\uFFFD"},
      {Encoding::Big5, "\xFF", "\uFFFD"},
      {Encoding::Big5, "\x81\x40", "\uFFFD@"},  // below the index; ASCII put back
      {Encoding::Big5, "\xA4\x7F", "\uFFFD\x7F"},
      {Encoding::Big5, "\xA4\x80", "\uFFFD"},
      {Encoding::Big5, "\xA4", "\uFFFD"},
      {Encoding::EucJp, "\xA4\xA2", "\u3042"},
      {Encoding::EucJp, "\x8E\xA1\x8E\xDF", "\uFF61\uFF9F"},
      {Encoding::EucJp, "\x8E\xE0", "\uFFFD"},
      {Encoding::EucJp, "\x8F\xB0\xA1", "\u4E02"},  // JIS X 0212
      {Encoding::EucJp, "\x8F\xA1\xA1", "\uFFFD"},
      {Encoding::EucJp, "\x8F\xB0\x41",
       "\uFFFD"
       "A"},
      {Encoding::EucJp, "\xA4\x41",
       "\uFFFD"
       "A"},
      {Encoding::EucJp, "\xA4", "\uFFFD"},
      {Encoding::EucJp, "\x80", "\uFFFD"},
      {Encoding::Iso2022Jp, "a\x1B$B\x24\x22\x1B(Bb", "a\u3042b"},
      {Encoding::Iso2022Jp, "\x1B$@\x24\x22", "\u3042"},
      {Encoding::Iso2022Jp, "\x1B(J\\~a", "\u00A5\u203Ea"},
      {Encoding::Iso2022Jp, "\x1B(I\x21\x5F", "\uFF61\uFF9F"},
      {Encoding::Iso2022Jp, "\x1B(I\x60", "\uFFFD"},
      {Encoding::Iso2022Jp, "\x1B(B\x1B(Ba",
       "\uFFFD"
       "a"},  // two escapes, nothing between
      {Encoding::Iso2022Jp, "\x1B(Z", "\uFFFD(Z"},
      {Encoding::Iso2022Jp, "a\x1B", "a\uFFFD"},
      {Encoding::Iso2022Jp, "a\x1B(", "a\uFFFD("},
      {Encoding::Iso2022Jp, "\x0E\x0F\x80", "\uFFFD\uFFFD\uFFFD"},
      {Encoding::Iso2022Jp, "\x1B$B\x24", "\uFFFD"},
      {Encoding::Iso2022Jp, "\x1B$B\x24\x1B(Bx", "\uFFFDx"},
      {Encoding::Iso2022Jp, "\x1B$B\x24\x0A", "\uFFFD"},
      {Encoding::ShiftJis, "\x82\xA0", "\u3042"},
      {Encoding::ShiftJis, "\x80\xA1\xDF", "\u0080\uFF61\uFF9F"},
      {Encoding::ShiftJis, "\xF0\x40\xF9\xFC", "\uE000\uE757"},  // Windows' user-defined area
      {Encoding::ShiftJis, "\xA0", "\uFFFD"},
      {Encoding::ShiftJis, "\xFD", "\uFFFD"},
      {Encoding::ShiftJis, "\x81\x20", "\uFFFD "},
      {Encoding::ShiftJis, "\x81\x7F", "\uFFFD\x7F"},
      {Encoding::ShiftJis, "\x81", "\uFFFD"},
      {Encoding::EucKr, "\xB0\xA1\x81\x42", "\uAC00\uAC03"},
      {Encoding::EucKr, "\x80", "\uFFFD"},
      {Encoding::EucKr, "\xB0\x20", "\uFFFD "},
      {Encoding::EucKr, "\xB0", "\uFFFD"},
      {Encoding::Replacement, "", ""},
      {Encoding::Replacement, "abc", "\uFFFD"},
      {Encoding::Utf16Le, "A\0\x3D\xD8\x00\xDE"sv, "A\U0001F600"},
      {Encoding::Utf16Be, "\0A\xD8\x3D\xDE\x00"sv, "A\U0001F600"},
      {Encoding::Utf16Le, "\x00\xDC"sv, "\uFFFD"},  // lone trailing surrogate
      {Encoding::Utf16Le, "\x3D\xD8\x41\x00"sv,
       "\uFFFD"
       "A"},  // unit after the lead read afresh
      {Encoding::Utf16Be, "\xD8\x3D\xD8\x3D\xDE\x00"sv, "\uFFFD\U0001F600"},
      {Encoding::Utf16Le, "\x3D\xD8"sv, "\uFFFD"},
      {Encoding::Utf16Le, "\x3D\xD8\x41"sv, "\uFFFD"},  // one error for both leftovers
      {Encoding::Utf16Be, "\x00"sv, "\uFFFD"},
      {Encoding::Utf8, "a\xC3\xA9", "a\u00E9"},
      {Encoding::Utf8, "\xC3", "\uFFFD"},
      {Encoding::Utf8, "\xE0\x80", "\uFFFD\uFFFD"},
      {Encoding::Utf8, "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {Encoding::Utf8, "\xF0\x9F\x98", "\uFFFD"},
      {Encoding::Utf8,
       "\xF0\x9F\x98"
       "a",
       "\uFFFD"
       "a"},
      {Encoding::Utf8, "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {Encoding::Utf8, "\xC0\xAF\xFF", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    // The encoding is printed by its numeric value and the bytes escaped, so a failing case can be
    // found in the table.
    EXPECT_EQ(decoded(c.encoding, c.bytes), c.text)
        << "encoding " << static_cast<int>(c.encoding) << ", bytes "
        << testing::PrintToString(c.bytes);
  }
}

// The rest of the tests walk whole indexes: each pointer is written as bytes the way the
// standard's encoders write it, and must decode to the index's code point.
template <typename Encode>
testing::AssertionResult decodes_index(Encoding encoding, const std::uint16_t* index,
                                       std::size_t first, std::size_t size, Encode encode,
                                       char32_t (*code_point_of)(std::size_t pointer) = nullptr) {
  // Counts checked pointers, so an index that is empty, all zero or wholly skipped by encode fails
  // instead of passing vacuously.
  std::size_t checked = 0;
  // index holds size entries for pointers first through first + size - 1, hence index[pointer -
  // first].
  for (std::size_t pointer = first; pointer < first + size; ++pointer) {
    // A zero entry is taken as a pointer without a code point and skipped.
    if (index[pointer - first] == 0) continue;
    std::optional<std::string> bytes = encode(pointer);
    // encode returns nullopt for pointers the encoding cannot write, such as those outside the 94
    // by 94 square for EUC-JP.
    if (!bytes) continue;
    // Without code_point_of, the 16-bit entry is the code point. Big5 passes code_point_of to
    // reach code points above U+FFFF.
    char32_t code_point = code_point_of ? code_point_of(pointer) : index[pointer - first];
    std::string text = decoded(encoding, *bytes);
    if (text != utf8(code_point)) {
      return testing::AssertionFailure()
             << "pointer " << pointer << ": " << testing::PrintToString(text) << " instead of "
             << testing::PrintToString(utf8(code_point));
    }
    ++checked;
  }
  if (checked == 0) return testing::AssertionFailure() << "nothing checked";
  return testing::AssertionSuccess();
}

TEST(TextDecoder, DecodesEverySingleByteIndex) {
  // Relies on every value from Ibm866 to XMacCyrillic being a single-byte encoding with an index.
  // Any value that has none stops the test at the ASSERT below.
  for (int value = static_cast<int>(Encoding::Ibm866);
       value <= static_cast<int>(Encoding::XMacCyrillic); ++value) {
    auto encoding = static_cast<Encoding>(value);
    const std::uint16_t* index = encoding_tables::single_byte_index(encoding);
    ASSERT_NE(index, nullptr) << value;
    for (int byte = 0; byte <= 0xFF; ++byte) {
      // Bytes below 0x80 decode to themselves, and the index covers only 0x80 to 0xFF, hence byte
      // - 0x80.
      char32_t code_point = byte < 0x80 ? static_cast<char32_t>(byte) : index[byte - 0x80];
      // A zero entry means the byte has no mapping and must decode to U+FFFD. Byte 0 is excluded
      // because it decodes to U+0000 itself.
      std::string expected = code_point == 0 && byte != 0 ? "\uFFFD" : utf8(code_point);
      std::string bytes(1, static_cast<char>(byte));
      EXPECT_EQ(decoded(encoding, bytes), expected) << "encoding " << value << ", byte " << byte;
    }
  }
  // ISO-8859-8-I has no index of its own and decodes with ISO-8859-8's.
  EXPECT_EQ(encoding_tables::single_byte_index(Encoding::Iso8859_8I),
            encoding_tables::single_byte_index(Encoding::Iso8859_8));
}

TEST(TextDecoder, DecodesTheWholeGb18030Index) {
  auto two_bytes = [](std::size_t pointer) -> std::optional<std::string> {
    // Two-byte GB18030 has 190 trailing values per lead byte from 0x81, skipping 0x7F. Pointer 190
    // gives 0x82 0x40, and trailing 63 gives 0x80 instead of 0x7F.
    std::size_t trailing = pointer % 190;
    return bytes_of({pointer / 190 + 0x81, trailing + (trailing < 0x3F ? 0x40 : 0x41)});
  };
  const auto& index = encoding_tables::kGb18030;
  EXPECT_TRUE(decodes_index(Encoding::Gb18030, index, 0, std::size(index), two_bytes));
  // GBK decodes with the same two-byte index, so the same bytes must give the same text.
  EXPECT_TRUE(decodes_index(Encoding::Gbk, index, 0, std::size(index), two_bytes));

  // Each range start is written in four bytes as mixed-radix digits: the last byte holds 10
  // values, the third 126 and the second 10. For example, pointer 189000 gives 189000 / 12600 +
  // 0x81 = 0x90, then 0x30, 0x81 and 0x30.
  for (const auto& range : encoding_tables::kGb18030Ranges) {
    std::size_t pointer = range.pointer;
    std::string bytes = bytes_of({pointer / 12600 + 0x81, pointer % 12600 / 1260 + 0x30,
                                  pointer % 1260 / 10 + 0x81, pointer % 10 + 0x30});
    // At pointer 7457 the decoder must give U+E7C7 rather than the range's own code point, as the
    // hand-picked case above also expects.
    char32_t code_point = pointer == 7457 ? U'\uE7C7' : range.code_point;
    EXPECT_EQ(decoded(Encoding::Gb18030, bytes), utf8(code_point)) << "pointer " << pointer;
  }
}

TEST(TextDecoder, DecodesTheWholeBig5Index) {
  auto encode = [](std::size_t pointer) -> std::optional<std::string> {
    // Big5 has 157 trailing values per lead byte from 0x81: 0x40 to 0x7E, then from 0xA1, so
    // trailing 63 gives 63 + 0x62 = 0xA1.
    std::size_t trailing = pointer % 157;
    return bytes_of({pointer / 157 + 0x81, trailing + (trailing < 0x3F ? 0x40 : 0x62)});
  };
  auto code_point_of = [](std::size_t pointer) -> char32_t {
    // The index stores only the low 16 bits, offset by kBig5First. Pointers listed in kBig5Astral,
    // which binary_search needs sorted, decode 0x20000 higher.
    const auto& astral = encoding_tables::kBig5Astral;
    char32_t low = encoding_tables::kBig5[pointer - encoding_tables::kBig5First];
    bool above_bmp = std::binary_search(std::begin(astral), std::end(astral), pointer);
    return above_bmp ? 0x20000 + low : low;
  };
  EXPECT_TRUE(decodes_index(Encoding::Big5, encoding_tables::kBig5, encoding_tables::kBig5First,
                            std::size(encoding_tables::kBig5), encode, +code_point_of));
}

TEST(TextDecoder, DecodesTheWholeJapaneseIndexes) {
  const auto& jis0208 = encoding_tables::kJis0208;
  auto euc_jp = [](std::size_t pointer) -> std::optional<std::string> {
    if (pointer >= 8836) return std::nullopt;  // beyond the 94 x 94 square
    // Row and column each run from 0xA1, so pointer 94 gives 0xA2 0xA1.
    return bytes_of({pointer / 94 + 0xA1, pointer % 94 + 0xA1});
  };
  EXPECT_TRUE(decodes_index(Encoding::EucJp, jis0208, 0, std::size(jis0208), euc_jp));

  auto iso_2022_jp = [](std::size_t pointer) -> std::optional<std::string> {
    if (pointer >= 8836) return std::nullopt;
    // Prefixes the escape the hand-picked cases use before double-byte text, then writes row and
    // column from 0x21.
    return "\x1B$B" + bytes_of({pointer / 94 + 0x21, pointer % 94 + 0x21});
  };
  EXPECT_TRUE(decodes_index(Encoding::Iso2022Jp, jis0208, 0, std::size(jis0208), iso_2022_jp));

  auto shift_jis = [](std::size_t pointer) -> std::optional<std::string> {
    if (pointer >= 8836 && pointer <= 10715) return std::nullopt;  // the user-defined area
    // There are 188 trailing values per lead byte, skipping 0x7F. Leads run 0x81 to 0x9F, then
    // jump to 0xE0, so pointer 5828 = 31 * 188 gives 0xE0 0x40.
    std::size_t leading = pointer / 188;
    std::size_t trailing = pointer % 188;
    return bytes_of(
        {leading + (leading < 0x1F ? 0x81 : 0xC1), trailing + (trailing < 0x3F ? 0x40 : 0x41)});
  };
  EXPECT_TRUE(decodes_index(Encoding::ShiftJis, jis0208, 0, std::size(jis0208), shift_jis));

  const auto& jis0212 = encoding_tables::kJis0212;
  auto euc_jp_0212 = [](std::size_t pointer) -> std::optional<std::string> {
    // JIS X 0212 takes a 0x8F prefix, then the same row and column bytes as JIS X 0208 in EUC-JP.
    return bytes_of({0x8F, pointer / 94 + 0xA1, pointer % 94 + 0xA1});
  };
  EXPECT_TRUE(decodes_index(Encoding::EucJp, jis0212, 0, std::size(jis0212), euc_jp_0212));
}

TEST(TextDecoder, DecodesTheWholeEucKrIndex) {
  auto encode = [](std::size_t pointer) -> std::optional<std::string> {
    // EUC-KR has 190 trailing values per lead byte from 0x81 0x41 with no gap, so pointer 190
    // gives 0x82 0x41.
    return bytes_of({pointer / 190 + 0x81, pointer % 190 + 0x41});
  };
  const auto& index = encoding_tables::kEucKr;
  EXPECT_TRUE(decodes_index(Encoding::EucKr, index, 0, std::size(index), encode));
}

}  // namespace
}  // namespace http
