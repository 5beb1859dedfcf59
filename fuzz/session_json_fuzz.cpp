// "session.json" from arbitrary input: no crash, and whatever is accepted writes back to a text
// that reads as the same records and writes the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vezadivo/session_persistence/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto db = vezadivo::parse_session_database(text);
  if (!db) return 0;
  // Strings the reader accepts are valid UTF-8, so the writer must take them all.
  auto written = vezadivo::serialize_session_database(*db);
  if (!written) std::abort();
  auto back = vezadivo::parse_session_database(*written);
  if (!back || *back != *db) std::abort();
  auto again = vezadivo::serialize_session_database(*back);
  if (!again || *again != *written) std::abort();
  return 0;
}
