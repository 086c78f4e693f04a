/*
 * Decides which proxy URL an HTTP client uses for each target. discover_proxies reads environment
 * variables through an EnvLookup and the Windows Internet Settings through a RegistryLookup; the
 * overload without arguments binds these to getenv and read_internet_settings. Every proxy value
 * passes through usable_proxy, which turns it into HttpUrl's text or rejects it. proxy_for later
 * applies the result, checking bypass patterns through bypass_matches and glob_matches.
 */
#include "proxy_settings.hpp"

#include "common/ascii.hpp"
#include "common/log.hpp"
#include "http_url.hpp"

#include <cstdlib>

namespace http {
namespace {

constexpr std::string_view kLogTarget = "http::http_client";
using common::ascii::equals_ignoring_case;
using common::ascii::trim;

// "*" matches any run of characters, itself included empty.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Backtracks to the last '*': star and resume remember where it stood and how much text it has
  // taken, and each mismatch lets it take one more character. E.g. "*.lan" against "a.b.lan" first
  // lines its '.' up with the one after 'a', fails on 'b', and the star grows until ".lan" meets
  // the end.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() &&
               common::ascii::lower(pattern[p]) == common::ascii::lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// An empty value counts as unset.
std::optional<std::string> lookup(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The upper-case variable, else the lower-case one; an unusable value counts as unset.
std::optional<std::string> proxy_variable(const EnvLookup& env, const char* upper,
                                          const char* lower) {
  // A set but unusable upper-case value falls through to the lower-case one instead of hiding it.
  for (const char* name : {upper, lower}) {
    if (auto value = lookup(env, name)) {
      if (auto proxy = usable_proxy(*value)) return proxy;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view ProxySettings::proxy_for(std::string_view scheme, std::string_view host) const {
  // Any scheme other than exactly "https" uses the http proxy.
  const std::string& proxy = scheme == "https" ? https : http;
  if (proxy.empty() || bypass_matches(bypass, host)) return {};
  return proxy;
}

std::optional<std::string> usable_proxy(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  std::string text(value);
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto url = HttpUrl::parse(text);
  if (!url) return std::nullopt;
  const std::string& scheme = url->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
      scheme != "socks5" && scheme != "socks5h") {
    return std::nullopt;
  }
  return url->text();
}

SchemeProxies parse_proxy_server(std::string_view value) {
  value = trim(value);
  SchemeProxies proxies;
  if (value.find('=') == std::string_view::npos) {
    if (auto proxy = usable_proxy(value)) proxies.http = proxies.https = *proxy;
    return proxies;
  }
  while (!value.empty()) {
    auto end = value.find(';');
    std::string_view entry = value.substr(0, end);
    value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
    auto equals = entry.find('=');
    // Entries without '=' are skipped, as are entries whose proxy is unusable.
    if (equals == std::string_view::npos) continue;
    std::string_view scheme = trim(entry.substr(0, equals));
    auto proxy = usable_proxy(entry.substr(equals + 1));
    if (!proxy) continue;
    // Scheme names compare case-insensitively; a later entry for the same scheme replaces an
    // earlier one, and other names such as "ftp" are dropped.
    if (equals_ignoring_case(scheme, "http")) proxies.http = *proxy;
    if (equals_ignoring_case(scheme, "https")) proxies.https = *proxy;
  }
  return proxies;
}

std::vector<std::string> parse_proxy_override(std::string_view value) {
  std::vector<std::string> patterns;
  while (!value.empty()) {
    auto end = value.find(';');
    std::string_view entry = trim(value.substr(0, end));
    value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
    if (!entry.empty()) patterns.emplace_back(entry);
  }
  return patterns;
}

bool bypass_matches(const std::vector<std::string>& patterns, std::string_view host) {
  for (const std::string& pattern : patterns) {
    // "<local>" matches dotless hosts such as "intranet" but not "a.lan"; the first matching
    // pattern decides, and an empty list matches nothing.
    if (equals_ignoring_case(pattern, "<local>")) {
      if (host.find('.') == std::string_view::npos) return true;
    } else if (glob_matches(pattern, host)) {
      return true;
    }
  }
  return false;
}

ProxySettings discover_proxies(const EnvLookup& env, const RegistryLookup& registry) {
  ProxySettings settings;
  if (auto all = proxy_variable(env, "ALL_PROXY", "all_proxy")) {
    settings.http = settings.https = *all;
  }
  // Under CGI, HTTP_PROXY may come from a request's "Proxy:" header, so neither spelling is
  // trusted there. Set is set: an empty HTTP_PROXY warns too, as an empty REQUEST_METHOD counts.
  if (env("REQUEST_METHOD")) {
    if (env("HTTP_PROXY")) {
      common::log(common::LogLevel::Warn, kLogTarget,
                  "HTTP_PROXY environment variable ignored in CGI");
    }
  } else if (auto http = proxy_variable(env, "HTTP_PROXY", "http_proxy")) {
    settings.http = *http;
  }
  if (auto https = proxy_variable(env, "HTTPS_PROXY", "https_proxy")) {
    settings.https = *https;
  }

  auto no_proxy = lookup(env, "NO_PROXY");
  if (!no_proxy) no_proxy = lookup(env, "no_proxy");
  bool from_environment = !settings.http.empty() || !settings.https.empty();
  // With environment proxies and NO_PROXY both present, the registry is never read.
  if (from_environment && no_proxy) {
    settings.no_proxy = *no_proxy;
    return settings;
  }

  auto internet = registry();
  // The registry's proxies count only when ProxyEnable is exactly 1 and the environment gave none;
  // a lone HTTPS_PROXY keeps ProxyServer out entirely, leaving http targets direct.
  if (!from_environment && internet && internet->proxy_enable == 1) {
    SchemeProxies proxies = parse_proxy_server(internet->proxy_server);
    settings.http = std::move(proxies.http);
    settings.https = std::move(proxies.https);
  }
  if (no_proxy) {
    settings.no_proxy = *no_proxy;
  } else if (internet && internet->proxy_enable == 1) {
    settings.bypass = parse_proxy_override(internet->proxy_override);
  }
  return settings;
}

ProxySettings discover_proxies() {
  // An empty variable still comes back as "", so the CGI check treats it as set.
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return discover_proxies(env, platform::read_internet_settings);
}

}  // namespace http
