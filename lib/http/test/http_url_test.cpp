/*
 * Checks HttpUrl parsing and relative resolution against a table. Each case either parses its
 * reference alone or resolves it against a parsed base, then compares text() with the expected
 * serialization. The cases show scheme and host lowercased, a scheme's default port dropped and an
 * empty path written as "/".
 */
#include "http_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace http {
namespace {

struct UrlCase {
  std::string_view name;
  std::string_view base;  // empty: the reference is parsed alone
  std::string_view reference;
  std::string_view expected;  // empty: not a URL
};

constexpr UrlCase kUrlCases[] = {
    {"LowerCasesSchemeAndHostDropsDefaultPort", "", "HTTP://LocalHost:80", "http://localhost/"},
    {"KeepsPathQueryAndFragment", "", "https://Example.COM:443/A?b=C#d",
     "https://example.com/A?b=C#d"},
    {"KeepsOtherPorts", "", "http://h:8080", "http://h:8080/"},
    {"BracketsIpv6", "", "http://[::1]:80/x", "http://[::1]/x"},
    {"EncodesSpaces", "", "http://h/a b", "http://h/a%20b"},
    {"NoHost", "", "http://", ""},
    {"NoScheme", "", "example.com/x", ""},
    {"ResolvesRelativePath", "http://h/a/b", "../c?d", "http://h/c?d"},
    {"ResolvesSchemeRelative", "https://h/a", "//Other:8443/x", "https://other:8443/x"},
    {"ResolvesAbsolute", "http://h/a", "HTTPS://Other:443", "https://other/"},
    {"ResolvesOtherScheme", "http://h/a", "ftp://h/x", "ftp://h/x"},
};

class HttpUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HttpUrlTest, WritesBackLikeAUrlParser) {
  const UrlCase& c = GetParam();
  std::optional<HttpUrl> url;
  if (c.base.empty()) {
    url = HttpUrl::parse(c.reference);
  } else {
    auto base = HttpUrl::parse(c.base);
    // Stops the case when the base itself fails to parse, so base-> on the next line never
    // dereferences an empty optional.
    ASSERT_TRUE(base.has_value());
    url = base->resolve(c.reference);
  }
  if (c.expected.empty()) {
    // gtest streams the message only when the expectation fails, that is when url holds a value,
    // so url-> here is reached only in that case.
    EXPECT_FALSE(url.has_value()) << url->text();
  } else {
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->text(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(All, HttpUrlTest, ::testing::ValuesIn(kUrlCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace http
