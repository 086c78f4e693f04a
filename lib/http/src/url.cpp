/*
 * Parses an absolute or base-relative URL string into a Url whose scheme is one of the special
 * schemes in kSpecialSchemes, and serialises it back through href. parse_url runs the state
 * machine, and states step its pointer back so the next state re-reads the same character. Host
 * text goes through parse_host: bracketed text goes to parse_ipv6; anything else is
 * percent-decoded, checked as UTF-8, converted to ASCII (lower-cased, or via libidn2) and then
 * tried as IPv4 if it ends in a number. The percent-encode sets are byte predicates that
 * percent_encode applies while userinfo, path, query and fragment are built.
 */
#include "http/url.hpp"

#include <idn2.h>
#if SORVANE_LAZY_IDN2
#include <dlfcn.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>

// The URL Standard's basic URL parser, state by state, for the special schemes other than
// "file" (the only ones this program fetches), without a state override.
namespace http {
namespace {

// Returned for positions past the end of the input; bytes are read as unsigned char (0 to 255), so
// -1 never collides with a real byte.
constexpr int kEof = -1;

struct SpecialScheme {
  std::string_view name;
  std::uint16_t port;
};
// Lookup is an exact, case-sensitive match, so callers pass names that are already lower-cased, as
// the Scheme state does. Any scheme missing from this list, "file" included, gets nullptr and is
// rejected.
constexpr SpecialScheme kSpecialSchemes[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};

// Returns a pointer into the static table, so it stays valid for the whole program.
const SpecialScheme* special_scheme(std::string_view name) {
  for (const SpecialScheme& scheme : kSpecialSchemes) {
    if (scheme.name == name) return &scheme;
  }
  return nullptr;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Precondition is is_hex(c). OR-ing with 0x20 folds 'A'..'F' onto 'a'..'f': 'C' (0x43) becomes 'c'
// (0x63), giving 12.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Percent-encode sets, as tests on one byte of UTF-8: every byte above 0x7E is in all of them.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

// Writes one byte, either unchanged or as uppercase %XX, so a two-byte UTF-8 character becomes two
// triplets; for example 0xC3 becomes "%C3".
void percent_encode(std::string& out, char c, bool (*in_set)(unsigned char)) {
  auto byte = static_cast<unsigned char>(c);
  if (!in_set(byte)) {
    out += c;
    return;
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// A '%' that is not followed by two hex digits is copied as it is, so "%4G" stays "%4G".
std::string percent_decode(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// Rejects overlong forms (C0, C1, E0 followed by less than A0, F0 followed by less than 90),
// surrogates (ED followed by more than 9F) and code points above U+10FFFF (F4 followed by more
// than 8F, and F5 or higher). For example "\xED\xA0\x80" fails.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    int needed = 0;
    unsigned char lower_bound = 0x80;
    unsigned char upper_bound = 0xBF;
    if (byte <= 0x7F) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      needed = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed = 2;
      if (byte == 0xE0) lower_bound = 0xA0;
      if (byte == 0xED) upper_bound = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed = 3;
      if (byte == 0xF0) lower_bound = 0x90;
      if (byte == 0xF4) upper_bound = 0x8F;
    } else {
      return false;
    }
    ++i;
    for (int k = 0; k < needed; ++k, ++i) {
      if (i >= bytes.size()) return false;
      auto next = static_cast<unsigned char>(bytes[i]);
      if (next < lower_bound || next > upper_bound) return false;
      // Only the first continuation byte gets the narrowed range; the later ones take the full
      // 80..BF range again.
      lower_bound = 0x80;
      upper_bound = 0xBF;
    }
  }
  return true;
}

// '%' is in this list, so a host that still holds a '%' after percent-decoding is refused.
bool is_forbidden_domain_code_point(char c) {
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x1F || byte == 0x7F || kForbidden.find(c) != std::string_view::npos;
}

// Always returns at least one part: "a.b." gives {"a", "b", ""}, and "" gives {""}.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = input.find('.');
    parts.push_back(input.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    input.remove_prefix(dot + 1);
  }
}

// The IPv4 number parser; values beyond 2^32 saturate, which every caller rejects alike.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // A "0x" prefix selects hex and any other leading 0 selects octal; a lone "0" stays decimal. A
  // bare "0x" leaves nothing to read and yields 0.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Capping each step at 2^40 keeps value*16+15 within 64 bits, and any value that large already
  // fails every caller's bound of at most 2^32.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value =
        std::min(kCap, value * static_cast<std::uint64_t>(radix) + static_cast<unsigned>(digit));
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  // One trailing empty label (a trailing dot) is ignored. An input that is a single empty part
  // ends in no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // "1.2.3.4." ends in a number through its "4". A final label such as "0x" also counts, because
  // it parses as 0.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  // Only one trailing empty part is dropped; a second empty part fails in parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  auto c = [&](std::size_t offset = 0) -> int {
    return at + offset < input.size() ? static_cast<unsigned char>(input[at + offset]) : kEof;
  };
  // A leading colon is accepted only as "::". Piece 0 stays zero and compress marks piece 1.
  if (c() == ':') {
    if (c(1) != ':') return std::nullopt;
    at += 2;
    compress = ++piece;
  }
  while (c() != kEof) {
    if (piece == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read for each piece; a fifth digit falls through to the failure
    // at the '-or end' check below.
    while (length < 4 && is_hex(c())) {
      value = value * 16 + static_cast<unsigned>(hex_value(c()));
      ++at;
      ++length;
    }
    // A '.' means the rest is dotted IPv4. The parser rewinds over the digits it read, and there
    // must be room for two pieces, so piece must be at most 6.
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      at -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() != '.' || numbers_seen >= 4) return std::nullopt;
          ++at;
        }
        if (!is_digit(c())) return std::nullopt;
        while (is_digit(c())) {
          auto number = static_cast<unsigned>(c() - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++at;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++at;
      // A single trailing colon, as in "1:", fails.
      if (c() == kEof) return std::nullopt;
    } else if (c() != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces written after the compress point to the end of the address. For example
  // "1::2" first holds 1 at piece 0 and 2 at piece 2; swapping piece 7 with piece 2 gives
  // 1:0:0:0:0:0:0:2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 means only runs of two or more zeros qualify, and the strict '>' keeps the first
  // run of equal length. For example 1:0:0:2:0:0:0:3 picks the run at 4 and serialises as
  // "[1:0:0:2::3]".
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (run_start == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string digits;
    // Prints lowercase hex with no leading zeros; the empty() test makes a zero piece print as
    // "0".
    for (unsigned value = address[i]; value != 0 || digits.empty(); value >>= 4) {
      digits.insert(digits.begin(), kHex[value & 0xF]);
    }
    out += digits;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Two entry points of libidn2: one converts a NUL-terminated UTF-8 domain and the other frees its
// output.
struct Idn2Functions {
  int (*to_ascii)(const char* input, char** output, int flags) = nullptr;
  void (*free)(void* pointer) = nullptr;
};

// libidn2 and the libunistring it needs cost about 1 ms of dynamic linking at every start, for
// the rare host that is not ASCII; on Linux it is opened when the first such host is parsed.
// Both pointers stay null if it cannot be opened, and such hosts then fail to parse.
const Idn2Functions& idn2() {
#if SORVANE_LAZY_IDN2
  // A function-local static, so the library is loaded at most once even when threads race on it.
  // The handle is never closed, so both pointers stay valid.
  static const Idn2Functions functions = [] {
    Idn2Functions loaded;
    void* library = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return loaded;
    auto* to_ascii = ::dlsym(library, "idn2_to_ascii_8z");
    auto* free = ::dlsym(library, "idn2_free");
    // Both pointers are set together or neither is, so a non-null to_ascii implies a non-null
    // free.
    if (to_ascii == nullptr || free == nullptr) return loaded;
    loaded.to_ascii = reinterpret_cast<decltype(loaded.to_ascii)>(to_ascii);
    loaded.free = reinterpret_cast<decltype(loaded.free)>(free);
    return loaded;
  }();
#else
  // Linked directly, so both entry points are always present.
  static const Idn2Functions functions{&idn2_to_ascii_8z, &idn2_free};
#endif
  return functions;
}

// unique_ptr skips its deleter for a null pointer, so free is only called on a buffer that
// to_ascii returned.
struct Idn2Deleter {
  void operator()(char* text) const noexcept { idn2().free(text); }
};

// The domain parser with beStrict false. An ASCII domain is only lower-cased (the standard's
// choice for web compatibility); any other goes through libidn2's UTS #46 processing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  std::string result;
  if (std::all_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    result = domain;
    // Only ASCII A..Z change; every other byte is left as is.
    std::transform(result.begin(), result.end(), result.begin(), lower);
  } else {
    if (idn2().to_ascii == nullptr) return std::nullopt;
    char* raw = nullptr;
    int status = idn2().to_ascii(domain.c_str(), &raw, IDN2_NONTRANSITIONAL);
    // Ownership is taken before the status check, so a buffer that comes back with an error is
    // still freed.
    std::unique_ptr<char, Idn2Deleter> owned(raw);
    if (status != IDN2_OK || raw == nullptr) return std::nullopt;
    result = raw;
  }
  // The forbidden check runs on the converted text, so libidn2 output is screened the same way as
  // an ASCII host.
  if (result.empty()) return std::nullopt;
  if (std::any_of(result.begin(), result.end(), is_forbidden_domain_code_point)) {
    return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_host(std::string_view input) {
  // "[]" reaches parse_ipv6 with empty text and fails there, because eight pieces are needed.
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;  // U+FFFD, which the domain parser refuses
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
  return ascii_domain;
}

// Also matches "%2e" and "%2E", because is_path_set leaves a literal '.' as it is and a typed
// "%2e" stays encoded in the segment.
bool is_single_dot(std::string_view segment) {
  return segment == "." || (segment.size() == 3 && segment[0] == '%' && segment[1] == '2' &&
                            lower(segment[2]) == 'e');
}

// Folding to lower case lets ".%2E", "%2E." and "%2E%2E" match as well.
bool is_double_dot(std::string_view segment) {
  std::string folded(segment);
  std::transform(folded.begin(), folded.end(), folded.begin(), lower);
  return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Each value is one state of parse_url. When a state decrements the pointer, the next state sees
// the same character again.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  Query,
  Fragment,
};

}  // namespace

// The "//" authority form is always written. "@" appears only when there is userinfo, and ":" only
// before a non-empty password. The port is written only when set, since the Port state clears
// default ports. Each segment gets a leading '/', so a path of {""} serialises as "host/".
std::string Url::href_without_fragment() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  for (const std::string& segment : path) out += "/" + segment;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

// Returns 0 for a scheme that is not in the table.
std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  const SpecialScheme* special = special_scheme(scheme);
  return special != nullptr ? special->port : 0;
}

// Leading and trailing bytes up to 0x20 are trimmed, and tab, LF and CR are removed everywhere.
// Any failure returns nullopt.
std::optional<Url> parse_url(std::string_view raw_input, const Url* base) {
  while (!raw_input.empty() && is_c0_control_or_space(raw_input.front()))
    raw_input.remove_prefix(1);
  while (!raw_input.empty() && is_c0_control_or_space(raw_input.back())) raw_input.remove_suffix(1);
  std::string input;
  input.reserve(raw_input.size());
  for (char c : raw_input) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // Looks at the character after pointer, not at pointer itself.
  auto remaining_starts_with_slash = [&](std::size_t pointer) {
    return pointer + 1 < input.size() && input[pointer + 1] == '/';
  };

  // The pointer may step back to -1 ("start over"), so it is signed.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const auto at = static_cast<std::size_t>(pointer);
    const int c = at < input.size() ? static_cast<unsigned char>(input[at]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          // For example "/x" has no alphabetic start, so it is read again from the start as
          // relative to base.
          state = State::NoScheme;
          --pointer;
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          if (special_scheme(buffer) == nullptr) return std::nullopt;  // not parsed here
          url.scheme = std::move(buffer);
          buffer.clear();
          // A URL with the same scheme as base, such as "http:foo" against an http base, may still
          // be relative.
          if (base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else {
            state = State::SpecialAuthoritySlashes;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // Input such as "a/b" that reaches a character outside the scheme set is parsed again
          // from position 0; the loop's ++ turns -1 into 0.
          pointer = -1;
        }
        break;
      case State::NoScheme:
        if (base == nullptr) return std::nullopt;
        state = State::Relative;
        --pointer;
        break;
      case State::SpecialRelativeOrAuthority:
        // "//" after the scheme goes to the authority; anything else is resolved against base.
        if (c == '/' && remaining_starts_with_slash(at)) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;
      case State::Relative:
        // base is non-null here: the only routes in are NoScheme, which checked it, and
        // SpecialRelativeOrAuthority, which required base at the scheme colon.
        url.scheme = base->scheme;
        if (c == '/' || c == '\\') {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // Any other first character replaces base's last segment: base path {"a", "b"} with
            // input "c" gives {"a", "c"}. At end of input, the result is base without its
            // fragment.
            if (!url.path.empty()) url.path.pop_back();
            state = State::Path;
            --pointer;
          }
        }
        break;
      case State::RelativeSlash:
        if (c == '/' || c == '\\') {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          // A single slash keeps base's authority but starts an empty path, so "/x" becomes an
          // absolute path on base's host.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --pointer;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Two slashes are consumed here; otherwise the character is re-read, and any number of '/'
        // or '\' is then skipped in the next state.
        if (c == '/' && remaining_starts_with_slash(at)) {
          ++pointer;
        } else {
          --pointer;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // A second '@' is written as "%40" ahead of the new text, so every '@' except the last
          // becomes part of the userinfo.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char code_unit : buffer) {
            // Only the first ':' splits username from password; later ones are encoded, so
            // "a:b:c@h" gives username "a" and password "b%3Ac".
            if (code_unit == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, code_unit,
                           in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Rewinds to the start of the buffered host text, so the Host state reads it again from
          // its first character.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // Colons between '[' and ']' belong to an IPv6 host and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          // Steps back so PathStart sees the delimiter; a special URL with an empty host fails.
          --pointer;
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer.empty()) {
            // Leading zeros are dropped before the length check, so "0000" becomes "0" and "00080"
            // is accepted as 80; more than five significant digits fail.
            std::size_t digits = buffer.find_first_not_of('0');
            std::string_view significant =
                digits == std::string::npos ? "0" : std::string_view(buffer).substr(digits);
            if (significant.size() > 5) return std::nullopt;
            long port = std::strtol(std::string(significant).c_str(), nullptr, 10);
            if (port > 65535) return std::nullopt;
            if (port == special_scheme(url.scheme)->port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          // Any other character in the port, as in "h:8a", fails.
          return std::nullopt;
        }
        break;
      case State::PathStart:
        state = State::Path;
        // One leading slash or backslash is consumed; for any other character the Path state
        // re-reads it.
        if (c != '/' && c != '\\') --pointer;
        break;
      case State::Path:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          bool slash = c == '/' || c == '\\';
          // ".." removes the last segment; when it is not followed by a slash it adds an empty
          // one. For example "/a/b/../c" gives {"a", "c"}, and "/a/.." gives {""}, which
          // serialises with a trailing slash.
          if (is_double_dot(buffer)) {
            if (!url.path.empty()) url.path.pop_back();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // The buffer holds the segment already percent-encoded, byte by byte.
          percent_encode(buffer, static_cast<char>(c), in_path_set);
        }
        break;
      case State::Query:
        if (c == kEof || c == '#') {
          // The query is buffered until '#' or the end and then encoded with the special-query
          // set, so '\'' becomes "%27".
          for (char code_unit : buffer) percent_encode(*url.query, code_unit, in_special_query_set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (c != kEof) percent_encode(*url.fragment, static_cast<char>(c), in_fragment_set);
        break;
    }
    // Stops after the end-of-input position has been handled; a state that stepped back from the
    // end makes the loop read the end once more.
    if (pointer >= static_cast<std::ptrdiff_t>(input.size())) break;
  }
  return url;
}

}  // namespace http
