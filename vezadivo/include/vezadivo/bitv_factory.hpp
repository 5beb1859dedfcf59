// The have bitmap: one torrent's have bits as the have-bitfield store hands them out, and the store
// that keeps them between runs (the fast-resume data).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vezadivo/bitv.hpp"
#include "vezadivo_core/durable_file.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"

namespace vezadivo {

// An owned interface object (held by std::unique_ptr) over whole bytes: its bit length is always its
// byte length × 8. The bytes may live in memory or in a mapped file; a bit written through it lands
// in that store, and flush() makes such writes durable.
class HaveBitmap {
 public:
  virtual ~HaveBitmap() = default;

  // All bits, for reading.
  [[nodiscard]] BitSpan bits() const { return BitSpan(bytes()); }
  // All bits, for writing.
  [[nodiscard]] MutBitSpan bits_mut() { return MutBitSpan(bytes_mut()); }
  // Moves this bitmap into a new owned object; this one is left empty.
  [[nodiscard]] virtual std::unique_ptr<HaveBitmap> into_boxed() && = 0;
  // The underlying bytes.
  [[nodiscard]] virtual std::span<const std::uint8_t> bytes() const = 0;
  [[nodiscard]] virtual std::span<std::uint8_t> bytes_mut() = 0;
  // Makes written bits durable in the backing store.
  [[nodiscard]] virtual Result<void> flush() = 0;

  [[nodiscard]] std::size_t bit_len() const { return bytes().size() * 8; }
  [[nodiscard]] bool get(std::size_t i) const { return bits().get(i); }
  void set(std::size_t i, bool value = true) { bits_mut().set(i, value); }

 protected:
  HaveBitmap() = default;
  HaveBitmap(const HaveBitmap&) = default;
  HaveBitmap(HaveBitmap&&) = default;
  HaveBitmap& operator=(const HaveBitmap&) = default;
  HaveBitmap& operator=(HaveBitmap&&) = default;
};

// A have bitmap kept in memory only (no fast resume); flush has nothing to do.
class InMemoryHaveBitmap final : public HaveBitmap {
 public:
  // Takes the vector's whole bytes; a tail of a partial last byte counts as bits too.
  explicit InMemoryHaveBitmap(BitVec bits) : bits_(std::move(bits)) {}

  [[nodiscard]] std::unique_ptr<HaveBitmap> into_boxed() && override;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const override { return bits_.bytes(); }
  [[nodiscard]] std::span<std::uint8_t> bytes_mut() override { return bits_.bytes_mut(); }
  [[nodiscard]] Result<void> flush() override { return {}; }

 private:
  BitVec bits_;
};

inline constexpr std::string_view kBitvTarget = "vezadivo::bitv";

// A have bitmap over a writable shared mapping of a whole file (a stored "<hex>.bitv"): a bit set is
// a memory write that lands in the file, and flush() makes it durable. The descriptor stays open for
// the object's life. The file must keep its length while mapped: nothing else of ours writes it.
class MmapBitV final : public HaveBitmap {
 public:
  // Maps the whole file, read and write; its length is the file's at this moment, eight bits a byte.
  // A file of zero bytes gives zero bits without a mapping. On failure the file is closed and the
  // error is "error mmapping file" with the system's error as cause.
  [[nodiscard]] static Result<std::unique_ptr<MmapBitV>> from_file(core::UniqueFd file);
  ~MmapBitV() override;
  MmapBitV(const MmapBitV&) = delete;
  MmapBitV& operator=(const MmapBitV&) = delete;

  [[nodiscard]] std::unique_ptr<HaveBitmap> into_boxed() && override;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const override { return {data_, length_}; }
  [[nodiscard]] std::span<std::uint8_t> bytes_mut() override { return {data_, length_}; }
  // msync(MS_SYNC) of the mapping, then fsync of the file.
  [[nodiscard]] Result<void> flush() override;

 private:
  MmapBitV(core::UniqueFd file, std::uint8_t* data, std::size_t length)
      : file_(std::move(file)), data_(data), length_(length) {}

  core::UniqueFd file_;
  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
};

// A torrent as the stores know it: its numeric id or its info hash.
struct TorrentKey {
  std::variant<std::size_t, core::HashId20> value;

  [[nodiscard]] static TorrentKey id(std::size_t id) { return TorrentKey{id}; }
  [[nodiscard]] static TorrentKey info_hash(const core::HashId20& hash) { return TorrentKey{hash}; }
  // "id=3" or the info hash in hex, for log lines.
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const TorrentKey&, const TorrentKey&) = default;
};

// Where have bitfields live between runs. Shared by the session's torrents; its operations may run
// concurrently for different torrents.
class HaveBitfieldStore {
 public:
  virtual ~HaveBitfieldStore() = default;
  // The stored bitfield, or nullptr when there is none.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> load_have_bitfield(
      TorrentKey key) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> clear_have_bitfield(TorrentKey key) = 0;
  // Stores the full check's result and gives the bitmap over the stored bits.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> store_initial_check(
      TorrentKey key, BitVec bits) = 0;
};

// Keeps nothing (fast resume off): loads none, clears nothing, and keeps a stored result in memory.
class NoopHaveBitfieldStore final : public HaveBitfieldStore {
 public:
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> load_have_bitfield(TorrentKey key) override;
  [[nodiscard]] boost::asio::awaitable<Result<void>> clear_have_bitfield(TorrentKey key) override;
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> store_initial_check(TorrentKey key,
                                                                                                BitVec bits) override;
};

}  // namespace vezadivo
