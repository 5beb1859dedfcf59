// The in-memory have bitmap, torrent keys and the store that keeps nothing.
#include "vezadivo/bitv_factory.hpp"

#include <fmt/format.h>

namespace vezadivo {

std::unique_ptr<HaveBitmap> InMemoryHaveBitmap::into_boxed() && {
  auto moved = std::make_unique<InMemoryHaveBitmap>(std::move(bits_));
  bits_ = BitVec();
  return moved;
}

std::string TorrentKey::debug_text() const {
  if (const auto* id = std::get_if<std::size_t>(&value)) return fmt::format("id={}", *id);
  return core::hash_id_hex(std::get<core::HashId20>(value));
}

boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> NoopHaveBitfieldStore::load_have_bitfield(TorrentKey) {
  co_return std::unique_ptr<HaveBitmap>();
}

boost::asio::awaitable<Result<void>> NoopHaveBitfieldStore::clear_have_bitfield(TorrentKey) { co_return Result<void>{}; }

boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> NoopHaveBitfieldStore::store_initial_check(TorrentKey,
                                                                                                      BitVec bits) {
  co_return std::unique_ptr<HaveBitmap>(std::make_unique<InMemoryHaveBitmap>(std::move(bits)));
}

}  // namespace vezadivo
