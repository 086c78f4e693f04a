/*
 * Gives the answer for systems without a Windows registry: no Internet Settings key.
 */
#include "platform/proxy_registry.hpp"

namespace http::platform {

std::optional<InternetSettings> read_internet_settings() { return std::nullopt; }

}  // namespace http::platform
