// The in-memory and the memory-mapped have bitmaps, torrent keys and the store that keeps nothing.
#include "vezadivo/bitv_factory.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "vezadivo_core/log.hpp"

namespace vezadivo {

// Makes piece bitmaps held in plain memory or mapped from a file, and a store that persists
// nothing. Both into_boxed methods move the contents into a new heap object and leave the old one
// empty, so a mapping has one owner at a time. MmapBitV holds descriptor and mapping together:
// from_file creates the mapping, flush forces changes to disk and the destructor unmaps.
std::unique_ptr<HaveBitmap> InMemoryHaveBitmap::into_boxed() && {
  auto moved = std::make_unique<InMemoryHaveBitmap>(std::move(bits_));
  bits_ = BitVec();
  return moved;
}

Result<std::unique_ptr<MmapBitV>> MmapBitV::from_file(core::UniqueFd file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(core::os_error(errno).context("error mmapping file"));
  // off_t can be wider than size_t, so the range is checked before the cast below could cut the
  // value.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max()) {
    return fail(core::os_error(EOVERFLOW).context("error mmapping file"));
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  // mmap refuses a zero length, and there is nothing to map.
  if (length == 0) return std::unique_ptr<MmapBitV>(new MmapBitV(std::move(file), nullptr, 0));
  // MAP_SHARED carries bit changes through to the file; a private mapping would keep them in
  // memory.
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
  if (data == MAP_FAILED) return fail(core::os_error(errno).context("error mmapping file"));
  return std::unique_ptr<MmapBitV>(new MmapBitV(std::move(file), static_cast<std::uint8_t*>(data), length));
}

MmapBitV::~MmapBitV() {
  if (!file_) return;  // moved out by into_boxed
  VEZADIVO_EVENT(core::Span(), core::Level::Trace, kBitvTarget, "dropping MmapBitV, this should unmap the .bitv file");
  if (data_ != nullptr) ::munmap(data_, length_);
}

std::unique_ptr<HaveBitmap> MmapBitV::into_boxed() && {
  // The new object takes over the descriptor and the duty to unmap; the emptied file_ makes the
  // old destructor return early.
  std::unique_ptr<HaveBitmap> moved(new MmapBitV(std::move(file_), data_, length_));
  data_ = nullptr;
  length_ = 0;
  return moved;
}

Result<void> MmapBitV::flush() {
  // Mapped pages are written back before fsync covers the file itself. An empty file has no
  // mapping and skips this step.
  if (data_ != nullptr && ::msync(data_, length_, MS_SYNC) != 0) {
    return fail(core::os_error(errno).context("error syncing the mapped bitfield"));
  }
  if (file_) {
    while (::fsync(file_.get()) != 0) {
      if (errno != EINTR) return fail(core::os_error(errno).context("error syncing the bitfield file"));
    }
  }
  return {};
}

std::string TorrentKey::debug_text() const {
  if (const auto* id = std::get_if<std::size_t>(&value)) return fmt::format("id={}", *id);
  return core::hash_id_hex(std::get<core::HashId20>(value));
}

boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> NoopHaveBitfieldStore::load_have_bitfield(TorrentKey) {
  // A null bitmap inside a success result: nothing is stored, which is not an error.
  co_return std::unique_ptr<HaveBitmap>();
}

boost::asio::awaitable<Result<void>> NoopHaveBitfieldStore::clear_have_bitfield(TorrentKey) { co_return Result<void>{}; }

boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> NoopHaveBitfieldStore::store_initial_check(TorrentKey,
                                                                                                      BitVec bits) {
  co_return std::unique_ptr<HaveBitmap>(std::make_unique<InMemoryHaveBitmap>(std::move(bits)));
}

}  // namespace vezadivo
