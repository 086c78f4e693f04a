#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The encodings of the WHATWG Encoding Standard, in the order of its table of labels.
enum class Encoding : std::uint8_t {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

// The encoding a label names, after trimming ASCII whitespace and ignoring ASCII case (the
// standard's "get an encoding"); nullopt for a label the standard does not know.
std::optional<Encoding> encoding_for_label(std::string_view label);

// Decodes bytes with the standard's decoder for the encoding, each error becoming U+FFFD, and
// appends the text as UTF-8. No byte-order mark is looked for or removed here.
void decode(Encoding encoding, std::string_view bytes, std::string& text);

}  // namespace http
