/*
 * Platform variant without a settings source: read_internet_settings always returns nullopt.
 */
#include "platform/proxy_registry.hpp"

namespace chat_completions::platform {

std::optional<InternetSettings> read_internet_settings() { return std::nullopt; }

}  // namespace chat_completions::platform
