#include "http/body_text.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace http {
namespace {

constexpr char32_t kReplacement = U'\uFFFD';

enum class Decoder { Utf8, Utf16Le, Utf16Be, Windows1252, Iconv };

struct Encoding {
  Decoder decoder;
  const char* iconv_name = nullptr;  // for Decoder::Iconv: the glibc name of the WHATWG decoder
};

struct Label {
  std::string_view name;
  Encoding encoding;
};

// WHATWG Encoding labels, lower case. The legacy CJK and single-byte encodings other than
// windows-1252 go through glibc's iconv, picking the glibc table that matches the WHATWG decoder
// (the WHATWG "gbk" decoder is GB18030's, "shift_jis" is Microsoft's CP932, "euc-kr" is CP949).
constexpr Encoding kUtf8{Decoder::Utf8};
constexpr Encoding kUtf16Le{Decoder::Utf16Le};
constexpr Encoding kUtf16Be{Decoder::Utf16Be};
constexpr Encoding kWindows1252{Decoder::Windows1252};
constexpr Encoding iconv_encoding(const char* name) { return {Decoder::Iconv, name}; }

constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", kUtf8},
    {"unicode11utf8", kUtf8},
    {"unicode20utf8", kUtf8},
    {"utf-8", kUtf8},
    {"utf8", kUtf8},
    {"x-unicode20utf8", kUtf8},
    {"unicodefffe", kUtf16Be},
    {"utf-16be", kUtf16Be},
    {"csunicode", kUtf16Le},
    {"iso-10646-ucs-2", kUtf16Le},
    {"ucs-2", kUtf16Le},
    {"unicode", kUtf16Le},
    {"unicodefeff", kUtf16Le},
    {"utf-16", kUtf16Le},
    {"utf-16le", kUtf16Le},
    {"ansi_x3.4-1968", kWindows1252},
    {"ascii", kWindows1252},
    {"cp1252", kWindows1252},
    {"cp819", kWindows1252},
    {"csisolatin1", kWindows1252},
    {"ibm819", kWindows1252},
    {"iso-8859-1", kWindows1252},
    {"iso-ir-100", kWindows1252},
    {"iso8859-1", kWindows1252},
    {"iso88591", kWindows1252},
    {"iso_8859-1", kWindows1252},
    {"iso_8859-1:1987", kWindows1252},
    {"l1", kWindows1252},
    {"latin1", kWindows1252},
    {"us-ascii", kWindows1252},
    {"windows-1252", kWindows1252},
    {"x-cp1252", kWindows1252},
    {"chinese", iconv_encoding("GB18030")},
    {"csgb2312", iconv_encoding("GB18030")},
    {"csiso58gb231280", iconv_encoding("GB18030")},
    {"gb2312", iconv_encoding("GB18030")},
    {"gb_2312", iconv_encoding("GB18030")},
    {"gb_2312-80", iconv_encoding("GB18030")},
    {"gbk", iconv_encoding("GB18030")},
    {"iso-ir-58", iconv_encoding("GB18030")},
    {"x-gbk", iconv_encoding("GB18030")},
    {"gb18030", iconv_encoding("GB18030")},
    {"big5", iconv_encoding("BIG5-HKSCS")},
    {"big5-hkscs", iconv_encoding("BIG5-HKSCS")},
    {"cn-big5", iconv_encoding("BIG5-HKSCS")},
    {"csbig5", iconv_encoding("BIG5-HKSCS")},
    {"x-x-big5", iconv_encoding("BIG5-HKSCS")},
    {"csshiftjis", iconv_encoding("CP932")},
    {"ms932", iconv_encoding("CP932")},
    {"ms_kanji", iconv_encoding("CP932")},
    {"shift-jis", iconv_encoding("CP932")},
    {"shift_jis", iconv_encoding("CP932")},
    {"sjis", iconv_encoding("CP932")},
    {"windows-31j", iconv_encoding("CP932")},
    {"x-sjis", iconv_encoding("CP932")},
    {"cseucpkdfmtjapanese", iconv_encoding("EUC-JP")},
    {"euc-jp", iconv_encoding("EUC-JP")},
    {"x-euc-jp", iconv_encoding("EUC-JP")},
    {"csiso2022jp", iconv_encoding("ISO-2022-JP")},
    {"iso-2022-jp", iconv_encoding("ISO-2022-JP")},
    {"cseuckr", iconv_encoding("CP949")},
    {"csksc56011987", iconv_encoding("CP949")},
    {"euc-kr", iconv_encoding("CP949")},
    {"iso-ir-149", iconv_encoding("CP949")},
    {"korean", iconv_encoding("CP949")},
    {"ks_c_5601-1987", iconv_encoding("CP949")},
    {"ks_c_5601-1989", iconv_encoding("CP949")},
    {"ksc5601", iconv_encoding("CP949")},
    {"ksc_5601", iconv_encoding("CP949")},
    {"windows-949", iconv_encoding("CP949")},
    {"cskoi8r", iconv_encoding("KOI8-R")},
    {"koi", iconv_encoding("KOI8-R")},
    {"koi8", iconv_encoding("KOI8-R")},
    {"koi8-r", iconv_encoding("KOI8-R")},
    {"koi8_r", iconv_encoding("KOI8-R")},
    {"koi8-ru", iconv_encoding("KOI8-U")},
    {"koi8-u", iconv_encoding("KOI8-U")},
    {"csisolatin2", iconv_encoding("ISO-8859-2")},
    {"iso-8859-2", iconv_encoding("ISO-8859-2")},
    {"iso8859-2", iconv_encoding("ISO-8859-2")},
    {"iso_8859-2", iconv_encoding("ISO-8859-2")},
    {"latin2", iconv_encoding("ISO-8859-2")},
    {"l2", iconv_encoding("ISO-8859-2")},
    {"csisolatin3", iconv_encoding("ISO-8859-3")},
    {"iso-8859-3", iconv_encoding("ISO-8859-3")},
    {"iso_8859-3", iconv_encoding("ISO-8859-3")},
    {"latin3", iconv_encoding("ISO-8859-3")},
    {"csisolatin4", iconv_encoding("ISO-8859-4")},
    {"iso-8859-4", iconv_encoding("ISO-8859-4")},
    {"iso_8859-4", iconv_encoding("ISO-8859-4")},
    {"latin4", iconv_encoding("ISO-8859-4")},
    {"csisolatincyrillic", iconv_encoding("ISO-8859-5")},
    {"cyrillic", iconv_encoding("ISO-8859-5")},
    {"iso-8859-5", iconv_encoding("ISO-8859-5")},
    {"iso_8859-5", iconv_encoding("ISO-8859-5")},
    {"arabic", iconv_encoding("ISO-8859-6")},
    {"iso-8859-6", iconv_encoding("ISO-8859-6")},
    {"iso_8859-6", iconv_encoding("ISO-8859-6")},
    {"greek", iconv_encoding("ISO-8859-7")},
    {"iso-8859-7", iconv_encoding("ISO-8859-7")},
    {"iso_8859-7", iconv_encoding("ISO-8859-7")},
    {"hebrew", iconv_encoding("ISO-8859-8")},
    {"iso-8859-8", iconv_encoding("ISO-8859-8")},
    {"iso-8859-8-i", iconv_encoding("ISO-8859-8")},
    {"iso_8859-8", iconv_encoding("ISO-8859-8")},
    {"iso-8859-10", iconv_encoding("ISO-8859-10")},
    {"latin6", iconv_encoding("ISO-8859-10")},
    {"iso-8859-13", iconv_encoding("ISO-8859-13")},
    {"iso-8859-14", iconv_encoding("ISO-8859-14")},
    {"iso-8859-15", iconv_encoding("ISO-8859-15")},
    {"iso_8859-15", iconv_encoding("ISO-8859-15")},
    {"l9", iconv_encoding("ISO-8859-15")},
    {"iso-8859-16", iconv_encoding("ISO-8859-16")},
    {"csisolatin5", iconv_encoding("CP1254")},
    {"iso-8859-9", iconv_encoding("CP1254")},
    {"iso_8859-9", iconv_encoding("CP1254")},
    {"latin5", iconv_encoding("CP1254")},
    {"l5", iconv_encoding("CP1254")},
    {"cp1250", iconv_encoding("CP1250")},
    {"windows-1250", iconv_encoding("CP1250")},
    {"x-cp1250", iconv_encoding("CP1250")},
    {"cp1251", iconv_encoding("CP1251")},
    {"windows-1251", iconv_encoding("CP1251")},
    {"x-cp1251", iconv_encoding("CP1251")},
    {"cp1253", iconv_encoding("CP1253")},
    {"windows-1253", iconv_encoding("CP1253")},
    {"x-cp1253", iconv_encoding("CP1253")},
    {"cp1254", iconv_encoding("CP1254")},
    {"windows-1254", iconv_encoding("CP1254")},
    {"x-cp1254", iconv_encoding("CP1254")},
    {"cp1255", iconv_encoding("CP1255")},
    {"windows-1255", iconv_encoding("CP1255")},
    {"x-cp1255", iconv_encoding("CP1255")},
    {"cp1256", iconv_encoding("CP1256")},
    {"windows-1256", iconv_encoding("CP1256")},
    {"x-cp1256", iconv_encoding("CP1256")},
    {"cp1257", iconv_encoding("CP1257")},
    {"windows-1257", iconv_encoding("CP1257")},
    {"x-cp1257", iconv_encoding("CP1257")},
    {"cp1258", iconv_encoding("CP1258")},
    {"windows-1258", iconv_encoding("CP1258")},
    {"x-cp1258", iconv_encoding("CP1258")},
    {"dos-866", iconv_encoding("IBM866")},
    {"ibm866", iconv_encoding("IBM866")},
    {"cp866", iconv_encoding("IBM866")},
    {"dos-874", iconv_encoding("CP874")},
    {"windows-874", iconv_encoding("CP874")},
    {"tis-620", iconv_encoding("CP874")},
    {"csmacintosh", iconv_encoding("MACINTOSH")},
    {"mac", iconv_encoding("MACINTOSH")},
    {"macintosh", iconv_encoding("MACINTOSH")},
};

using common::append_utf8;
using common::append_utf8_replacing_invalid;
using common::valid_utf8_prefix;
using common::ascii::equals_ignoring_case;

// Media types and encoding labels may also be padded with form feeds.
constexpr std::string_view kHttpWhitespace = " \t\r\n\f";

std::string_view trim(std::string_view text) { return common::ascii::trim(text, kHttpWhitespace); }

// The charset parameter of a media type such as `text/html; Charset="UTF-16LE"` (RFC 9110
// parameters: a token or a quoted string with backslash escapes), or nullopt.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos && at < content_type.size()) {
    ++at;
    std::size_t name_end = content_type.find_first_of("=;", at);
    std::string_view name = trim(content_type.substr(at, name_end - at));
    if (name_end == std::string_view::npos) return std::nullopt;
    at = name_end;
    if (content_type[at] == ';') continue;
    ++at;
    while (at < content_type.size() &&
           kHttpWhitespace.find(content_type[at]) != std::string_view::npos)
      ++at;
    std::string value;
    if (at < content_type.size() && content_type[at] == '"') {
      for (++at; at < content_type.size() && content_type[at] != '"'; ++at) {
        if (content_type[at] == '\\' && at + 1 < content_type.size()) ++at;
        value += content_type[at];
      }
      at = content_type.find(';', at);
    } else {
      std::size_t value_end = content_type.find(';', at);
      value = trim(content_type.substr(at, value_end - at));
      at = value_end;
    }
    if (equals_ignoring_case(name, "charset")) return value;
  }
  return std::nullopt;
}

Encoding encoding_for_label(std::string_view label) {
  label = trim(label);
  for (const Label& known : kLabels) {
    if (equals_ignoring_case(label, known.name)) return known.encoding;
  }
  return kUtf8;
}

// The WHATWG shared UTF-16 decoder.
void decode_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  std::optional<unsigned char> lead_byte;
  std::optional<char32_t> lead_surrogate;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (!lead_byte) {
      lead_byte = byte;
      continue;
    }
    char32_t unit =
        big_endian ? (char32_t{*lead_byte} << 8) | byte : (char32_t{byte} << 8) | *lead_byte;
    lead_byte.reset();
    if (lead_surrogate) {
      char32_t lead = *lead_surrogate;
      lead_surrogate.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      append_utf8(out, kReplacement);  // and the unit is read afresh below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  if (lead_byte || lead_surrogate) append_utf8(out, kReplacement);
}

// WHATWG's index for windows-1252; the five unassigned bytes map to the C1 controls.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void decode_windows_1252(std::string_view bytes, std::string& out) {
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    char32_t code_point = byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : byte;
    append_utf8(out, code_point);
  }
}

struct IconvCloser {
  void operator()(iconv_t handle) const noexcept { iconv_close(handle); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

// Converts with glibc's tables; a byte iconv rejects becomes U+FFFD and decoding resumes after
// it. Returns false when glibc lacks the table.
bool decode_with_iconv(std::string_view bytes, const char* from, std::string& out) {
  iconv_t opened = iconv_open("UTF-8", from);
  if (opened == reinterpret_cast<iconv_t>(-1)) return false;
  IconvHandle handle(opened);

  std::array<char, 4096> buffer;
  char* in = const_cast<char*>(bytes.data());  // iconv's signature predates const
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* out_at = buffer.data();
    std::size_t out_left = buffer.size();
    std::size_t converted = iconv(handle.get(), &in, &in_left, &out_at, &out_left);
    int failure = converted == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(buffer.data(), static_cast<std::size_t>(out_at - buffer.data()));
    if (failure == EILSEQ) {
      append_utf8(out, kReplacement);
      ++in;
      --in_left;
      iconv(handle.get(), nullptr, nullptr, nullptr, nullptr);
    } else if (failure == EINVAL) {
      append_utf8(out, kReplacement);  // the input ends inside a character
      break;
    } else if (failure != 0 && failure != E2BIG) {
      append_utf8(out, kReplacement);
      break;
    }
  }
  return true;
}

}  // namespace

std::string body_text(std::string body, std::string_view content_type) {
  std::string_view bytes = body;
  Encoding encoding = kUtf8;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    body.erase(0, 3);
    bytes = body;
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = kUtf16Le;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = kUtf16Be;
    bytes.remove_prefix(2);
  } else if (auto label = charset_parameter(content_type)) {
    encoding = encoding_for_label(*label);
  }

  std::string text;
  switch (encoding.decoder) {
    case Decoder::Utf8: {
      std::size_t valid = valid_utf8_prefix(bytes);
      if (valid == bytes.size()) return body;
      text.reserve(bytes.size() + 16);
      text.append(bytes.substr(0, valid));
      append_utf8_replacing_invalid(text, bytes.substr(valid));
      return text;
    }
    case Decoder::Utf16Le:
    case Decoder::Utf16Be:
      text.reserve(bytes.size());
      decode_utf16(bytes, encoding.decoder == Decoder::Utf16Be, text);
      return text;
    case Decoder::Windows1252:
      text.reserve(bytes.size());
      decode_windows_1252(bytes, text);
      return text;
    case Decoder::Iconv:
      text.reserve(bytes.size());
      if (decode_with_iconv(bytes, encoding.iconv_name, text)) return text;
      text.clear();
      append_utf8_replacing_invalid(text, bytes);
      return text;
  }
  return body;
}

}  // namespace http
