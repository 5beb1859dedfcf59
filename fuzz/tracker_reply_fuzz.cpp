// HTTP tracker replies from arbitrary input: no crash, and a decoded peer list is never longer than
// the body could carry. The same bytes as a tracker URL: whatever announces, its log form announces too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vezadivo_tracker/tracker_comms_http.hpp"

using namespace vezadivo::tracker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto failure = decode_tracker_failure(body)) {
    if (failure->failure_reason.size() > size) std::abort();
  } else {
    (void)failure.error().chain_text();
  }

  if (auto reply = decode_announce_reply(body)) {
    // A compact peer takes 6 bytes of the body and a dictionary peer more.
    if (reply->peers.size() > size / 6) std::abort();
    const auto wait = bounded_announce_interval(*reply);
    if (wait < std::chrono::seconds(60) || wait > std::chrono::hours(24)) std::abort();
  } else {
    (void)reply.error().chain_text();
  }

  constexpr std::string_view kQuery = "info_hash=%00&port=0";
  if (announce_url(body, kQuery) && !announce_url(loggable_tracker_url(body), kQuery)) std::abort();
  return 0;
}
