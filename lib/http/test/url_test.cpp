/*
 * Checks that the URL parser serialises inputs as the WHATWG URL standard does, for the given
 * cases with and without a base URL, and that it rejects the cases that must fail. It also checks
 * that the fragment can be split off and that default ports are known.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace http {
namespace {

// An empty base means no base, so no case can test an empty base string. A base that fails to
// parse is dropped, and the input is then parsed alone.
std::string written_back(std::string_view input, std::string_view base = {}) {
  std::optional<Url> base_url;
  if (!base.empty()) base_url = parse_url(base);
  auto url = parse_url(input, base_url ? &*base_url : nullptr);
  return url ? url->href() : "failure";
}

// The cases where libcurl's normalisation differed; the differential test against Node's URL
// (url_differential.mjs) covers the rest of the parser.
TEST(Url, WritesBackAsTheStandardDoes) {
  struct Case {
    std::string_view input;
    std::string_view base;
    std::string_view href;
  };
  const Case cases[] = {
      {"http://h/\xE5\x9B\xBE\xE7\x89\x87.png", "", "http://h/%E5%9B%BE%E7%89%87.png"},
      {"http://h/p?q=\xE4\xB8\xAD \xE6\x96\x87", "", "http://h/p?q=%E4%B8%AD%20%E6%96%87"},
      {"http://h/p#a b", "", "http://h/p#a%20b"},
      {"http:\\\\H\\a\\.\\b\\..\\c", "", "http://h/a/c"},
      {"HTTP://EXAMPLE.com:80/", "", "http://example.com/"},
      {"https://h:443", "", "https://h/"},
      {"http://0x7f.1/", "", "http://127.0.0.1/"},
      {"http://[0:0::1]:8080/", "", "http://[::1]:8080/"},
      {"http://B\xC3\xBC"
       "cher.de/",
       "", "http://xn--bcher-kva.de/"},
      {"", "http://h/a?q#f", "http://h/a?q"},
      {"../b?x y", "http://h/a/c", "http://h/b?x%20y"},
      {"//other", "https://h/a", "https://other/"},
      {"http://", "", "failure"},
      {"http://h:65536/", "", "failure"},
      {"http://a b/", "", "failure"},
      {"relative", "", "failure"},
      {"file:///etc/passwd", "", "failure"},   // not a scheme this parser serves
      {"socks5://proxy:1080", "", "failure"},  // nor this
  };
  for (const Case& c : cases) {
    // Streaming the input labels each failure with the case that produced it.
    EXPECT_EQ(written_back(c.input, c.base), c.href) << c.input;
  }
}

TEST(Url, SplitsTheFragmentOffAndKnowsDefaultPorts) {
  auto url = parse_url("https://h:8443/p?q#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href_without_fragment(), "https://h:8443/p?q");
  EXPECT_EQ(url->port_or_default(), 8443);
  // An explicit port is returned as given. Without one, http gives 80 and https gives 443.
  EXPECT_EQ(parse_url("http://h/")->port_or_default(), 80);
  EXPECT_EQ(parse_url("https://h/")->port_or_default(), 443);
}

}  // namespace
}  // namespace http
