// "dht.json" from arbitrary input: no crash, and whatever is accepted writes back to a text that
// reads again and writes the same way again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vezadivo_dht/persistence.hpp"

namespace {

std::string dht_json_fuzz_rewrite(const vezadivo::dht::DhtSerialize& doc, vezadivo::core::Instant now) {
  return vezadivo::dht::dht_serialize(doc.addr, doc.table, doc.peer_store ? &*doc.peer_store : nullptr, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vezadivo::core::Instant now{std::chrono::hours(1)};
  auto doc = vezadivo::dht::dht_deserialize(text, now);
  if (!doc) return 0;
  const std::string written = dht_json_fuzz_rewrite(*doc, now);
  auto back = vezadivo::dht::dht_deserialize(written, now);
  if (!back) std::abort();
  if (dht_json_fuzz_rewrite(*back, now) != written) std::abort();
  // The node starts from what was read: building its peer store must hold too.
  auto state = vezadivo::dht::dht_load_state(written, now, [] { return vezadivo::dht::WallTime{}; });
  if (!state) std::abort();
  return 0;
}
