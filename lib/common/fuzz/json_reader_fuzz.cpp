// Reads arbitrary bytes. A text that reads must write back to a text that reads to the same
// value (numbers compared by value, so 1.0 and 1 are equal), and that written text must be a
// fixed point of write(read(...)). A text that does not read must fail with a positioned message.
#include "common/json.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using fuzz_check::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = common::read_json(text);
  if (!value) {
    const std::string& message = value.error().message;
    if (message.find(" at line ") == std::string::npos) fail("unpositioned error", message);
    return 0;
  }
  const std::string written = common::write_json(*value);
  const auto again = common::read_json(written);
  if (!again) fail("written text does not read", again.error().message);
  if (*again != *value) fail("value changed through writing", written);
  if (common::write_json(*again) != written) fail("writing is not stable", written);
  return 0;
}
