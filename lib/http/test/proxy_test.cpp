/*
 * Table tests for proxy discovery and its parsers. discover_proxies receives an environment lookup
 * and a registry reader as callbacks, so each case fixes both without touching the process. Its
 * result holds the http and https proxy URLs, the NO_PROXY text and the bypass list.
 * parse_proxy_server, parse_proxy_override with bypass_matches, and ProxySettings::proxy_for are
 * each checked on their own.
 */
#include "proxy_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {
namespace {

using Environment = std::map<std::string, std::string>;
using platform::InternetSettings;

struct DiscoveryCase {
  std::string_view name;
  Environment environment;
  // std::nullopt means no registry settings at all. A first field of 0, as in RegistryDisabled,
  // also yields nothing.
  std::optional<InternetSettings> registry;
  // Fields in order: http proxy, https proxy, NO_PROXY text as given, and bypass entries split
  // from the registry's override list.
  ProxySettings expected;
};

const DiscoveryCase kDiscoveryCases[] = {
    {"NothingSet", {}, std::nullopt, {}},
    {"AllProxyServesBothSchemes",
     {{"ALL_PROXY", "a:1"}},
     std::nullopt,
     {"http://a:1/", "http://a:1/", "", {}}},
    {"LowerCaseAllProxy",
     {{"all_proxy", "a:1"}},
     std::nullopt,
     {"http://a:1/", "http://a:1/", "", {}}},
    {"UpperCaseWins",
     {{"ALL_PROXY", "a:1"}, {"all_proxy", "b:2"}},
     std::nullopt,
     {"http://a:1/", "http://a:1/", "", {}}},
    {"UnusableUpperCaseFallsBackToLowerCase",
     {{"HTTP_PROXY", "http://"}, {"http_proxy", "b:2"}},
     std::nullopt,
     {"http://b:2/", "", "", {}}},
    {"EmptyCountsAsUnset",
     {{"HTTPS_PROXY", ""}, {"https_proxy", "b:2"}},
     std::nullopt,
     {"", "http://b:2/", "", {}}},
    {"UnsupportedProxySchemeIsUnusable", {{"ALL_PROXY", "ftp://a:1"}}, std::nullopt, {}},
    {"SocksIsUsable",
     {{"ALL_PROXY", "socks5h://s:1080"}},
     std::nullopt,
     {"socks5h://s:1080/", "socks5h://s:1080/", "", {}}},
    {"SchemeSpecificOverridesAll",
     {{"ALL_PROXY", "a:1"}, {"HTTP_PROXY", "h:2"}, {"HTTPS_PROXY", "https://s:3"}},
     std::nullopt,
     {"http://h:2/", "https://s:3/", "", {}}},
    {"CgiIgnoresBothSpellingsOfHttpProxy",
     {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "h:2"}, {"http_proxy", "h:3"}},
     std::nullopt,
     {}},
    {"CgiKeepsAllAndHttpsProxies",
     {{"REQUEST_METHOD", ""}, {"ALL_PROXY", "a:1"}, {"HTTP_PROXY", "h:2"}, {"HTTPS_PROXY", "s:3"}},
     std::nullopt,
     {"http://a:1/", "http://s:3/", "", {}}},
    {"NoProxyIsKeptForCurl",
     {{"HTTP_PROXY", "h:2"}, {"no_proxy", ".example.com, 10.0.0.0/8"}},
     std::nullopt,
     {"http://h:2/", "", ".example.com, 10.0.0.0/8", {}}},
    {"RegistryWhenTheEnvironmentHasNoProxy",
     {},
     InternetSettings{1, "r:8080", "<local>;*.corp"},
     {"http://r:8080/", "http://r:8080/", "", {"<local>", "*.corp"}}},
    {"RegistryPerScheme",
     {},
     InternetSettings{1, "http=a:1;https=b:2", ""},
     {"http://a:1/", "http://b:2/", "", {}}},
    {"RegistryDisabled", {}, InternetSettings{0, "r:8080", "<local>"}, {}},
    {"EnvironmentBeatsRegistry",
     {{"HTTPS_PROXY", "s:3"}},
     InternetSettings{1, "r:8080", "*.corp"},
     {"", "http://s:3/", "", {"*.corp"}}},
    {"NoProxyBeatsProxyOverride",
     {{"NO_PROXY", "example.com"}},
     InternetSettings{1, "r:8080", "*.corp"},
     {"http://r:8080/", "http://r:8080/", "example.com", {}}},
};

class ProxyDiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(ProxyDiscoveryTest, FindsTheProxyOfEachScheme) {
  const DiscoveryCase& c = GetParam();
  // Absent names give nullopt, unlike a name set to "". This is why the case that sets
  // REQUEST_METHOD to empty still counts as CGI.
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto found = c.environment.find(name);
    if (found == c.environment.end()) return std::nullopt;
    return found->second;
  };
  auto registry = [&] { return c.registry; };
  ProxySettings settings = discover_proxies(env, registry);

  // Compared field by field, so a failure names the field that differs.
  EXPECT_EQ(settings.http, c.expected.http);
  EXPECT_EQ(settings.https, c.expected.https);
  EXPECT_EQ(settings.no_proxy, c.expected.no_proxy);
  EXPECT_EQ(settings.bypass, c.expected.bypass);
}

INSTANTIATE_TEST_SUITE_P(All, ProxyDiscoveryTest, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct ProxyServerCase {
  std::string_view name;
  std::string_view value;
  SchemeProxies expected;
};

// The registry value is either one address for both schemes or ';'-separated scheme=address
// entries. Scheme names are trimmed and matched without case, and entries for other schemes, socks
// included, are skipped. An entry with no address gives nothing, and an explicit proxy scheme is
// kept.
const ProxyServerCase kProxyServerCases[] = {
    {"OneForBoth", "proxy:8080", {"http://proxy:8080/", "http://proxy:8080/"}},
    {"PerScheme", "http=a:1;https=b:2", {"http://a:1/", "http://b:2/"}},
    {"HttpsOnly", "https=b:2", {"", "http://b:2/"}},
    {"SpacesOtherSchemesAndExplicitProxyScheme",
     " HTTP = a:1 ; ftp=f:21 ; https=https://b:2 ",
     {"http://a:1/", "https://b:2/"}},
    {"SocksOnly", "socks=s:1080", {"", ""}},
    {"Empty", "", {"", ""}},
    {"EntryWithoutAddress", "http=;https=b:2", {"", "http://b:2/"}},
};

class ProxyServerTest : public ::testing::TestWithParam<ProxyServerCase> {};

TEST_P(ProxyServerTest, ParsesRegistryValue) {
  EXPECT_EQ(parse_proxy_server(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(All, ProxyServerTest, ::testing::ValuesIn(kProxyServerCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct OverrideCase {
  std::string_view name;
  std::string_view override_list;
  std::string_view host;
  bool bypassed;
};

// Entries are split on ';', trimmed, and empty ones are dropped. <local> matches only host names
// without a dot, and '*' stands for characters at the start, middle or end of an entry. Comparison
// ignores case, and an entry without '*' must equal the whole host.
constexpr OverrideCase kOverrideCases[] = {
    {"LocalMatchesDotlessHost", "<local>", "intranet", true},
    {"LocalSkipsDottedHost", "<local>", "example.com", false},
    {"LeadingWildcard", "*.example.com", "www.example.com", true},
    {"LeadingWildcardNeedsTheDot", "*.example.com", "example.com", false},
    {"TrailingWildcard", "10.*", "10.1.2.3", true},
    {"MiddleWildcard", "a*z.com", "abcz.com", true},
    {"CaseInsensitive", "WWW.Example.COM", "www.example.com", true},
    {"ExactOnly", "example.com", "www.example.com", false},
    {"SpacesAndEmptyEntries", " a.com ; ;b.com ", "b.com", true},
    {"EmptyList", "", "anything", false},
};

class ProxyOverrideTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(ProxyOverrideTest, MatchesHosts) {
  const OverrideCase& c = GetParam();
  EXPECT_EQ(bypass_matches(parse_proxy_override(c.override_list), c.host), c.bypassed);
}

INSTANTIATE_TEST_SUITE_P(All, ProxyOverrideTest, ::testing::ValuesIn(kOverrideCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ProxyForTest, PicksTheTargetSchemeUnlessTheHostIsBypassed) {
  // "intranet" has no dot, so <local> bypasses it and proxy_for returns an empty string for it.
  ProxySettings settings{"http://h:1/", "http://s:2/", "", {"<local>"}};
  EXPECT_EQ(settings.proxy_for("http", "example.com"), "http://h:1/");
  EXPECT_EQ(settings.proxy_for("https", "example.com"), "http://s:2/");
  EXPECT_EQ(settings.proxy_for("https", "intranet"), "");
}

}  // namespace
}  // namespace http
