// Magnet links and id texts from arbitrary input: no crash, and a written link reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/magnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vezadivo::core::hash_id20_from_str(text);
  (void)vezadivo::core::hash_id32_from_str(text);

  auto link = vezadivo::core::parse_magnet_link(text);
  if (!link) return 0;
  const std::string written = vezadivo::core::format_magnet_link(*link);
  auto back = vezadivo::core::parse_magnet_link(written);
  if (!back) std::abort();
  // The name is never written.
  back->name = link->name;
  if (!(*back == *link)) std::abort();
  return 0;
}
