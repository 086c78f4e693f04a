#pragma once

#include "platform/proxy_registry.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Where an HTTP client sends its requests, decided once when the client is created.
struct ProxySettings {
  std::string http;   // proxy URL for http:// targets; empty for a direct connection
  std::string https;  // proxy URL for https:// targets; empty for a direct connection
  // NO_PROXY's list, handed to curl unchanged (CURLOPT_NOPROXY syntax).
  std::string no_proxy;
  // ProxyOverride's patterns: "*" wildcards, "<local>" for host names without a dot.
  std::vector<std::string> bypass;

  // The proxy URL for one target, or "" to connect directly. Hosts in no_proxy are left to
  // curl, which sees the same host.
  std::string_view proxy_for(std::string_view scheme, std::string_view host) const;

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// Looks an environment variable up; std::nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
using RegistryLookup = std::function<std::optional<platform::InternetSettings>()>;

// ALL_PROXY for both schemes, overridden per scheme by HTTP_PROXY (ignored, with a warning,
// when REQUEST_METHOD says we run under CGI) and HTTPS_PROXY; each also in lower case. Only
// when these give no proxy at all is the registry's ProxyServer used. Exclusions come from
// NO_PROXY, else from the registry's ProxyOverride while its proxy is enabled.
ProxySettings discover_proxies(const EnvLookup& env, const RegistryLookup& registry);
// The same, from this process's environment and, on Windows, the current user's registry.
ProxySettings discover_proxies();

// A proxy variable's value as a proxy URL ("host:port" means http://host:port), or
// std::nullopt when it is empty or unusable.
std::optional<std::string> usable_proxy(std::string_view value);

// ProxyServer: "host:port" for both schemes, or "http=a:1;https=b:2" entries. Entries for
// other schemes are ignored.
struct SchemeProxies {
  std::string http;
  std::string https;
  friend bool operator==(const SchemeProxies&, const SchemeProxies&) = default;
};
SchemeProxies parse_proxy_server(std::string_view value);

// ProxyOverride: ";"-separated patterns, trimmed, empty entries dropped.
std::vector<std::string> parse_proxy_override(std::string_view value);

// Whether a ProxyOverride pattern list names the host (ASCII case-insensitive).
bool bypass_matches(const std::vector<std::string>& patterns, std::string_view host);

}  // namespace http
