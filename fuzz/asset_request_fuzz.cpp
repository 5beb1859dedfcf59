// Request paths of the web view from arbitrary input: no crash, and only a stored file ever answers,
// with exactly its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/embedded_assets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const orvalstream::platform::EmbeddedAssetTable table;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  auto served = table.resolve(request);
  if (!served) std::abort();  // the start page is stored, so every request has an answer
  auto stored = table.get(served->path);
  if (!stored || !stored->has_value() || **stored != served->bytes) std::abort();
  return 0;
}
