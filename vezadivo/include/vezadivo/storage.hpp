// The storage interface: how the engine reaches a torrent's files, and the factory that builds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <typeindex>

#include "vezadivo_core/error.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo {

// What a backend needs of a torrent's options.
struct TorrentStorageOptions {
  std::filesystem::path output_folder{};
  // When false, a torrent can only be added while none of its files exist yet.
  bool allow_overwrite = false;
};

// A torrent's files, addressed by their index in the torrent's file list and byte offsets within
// a file. Reads and writes of any files may run in parallel from many threads.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Opens (creating where needed) every non-padding file of the list under the output folder, so
  // a file that cannot be opened fails here. On failure the previous file table stays and nothing
  // opened by this call stays open.
  [[nodiscard]] virtual Result<void> storage_init(const TorrentStorageOptions& options,
                                                  std::span<const core::FileDetails> files) = 0;
  // Reads at the offset until the buffer is full or the file ends, and gives the count read;
  // bytes of the buffer past that count are left as they were.
  [[nodiscard]] virtual Result<std::size_t> storage_read_at(std::size_t file_index, std::uint64_t offset,
                                                            std::span<std::uint8_t> buffer) = 0;
  // Writes all the bytes at the offset, extending the file as needed.
  [[nodiscard]] virtual Result<void> storage_write_all_at(std::size_t file_index, std::uint64_t offset,
                                                          std::span<const std::uint8_t> bytes) = 0;
  // Deletes the file at the path relative to the output folder.
  [[nodiscard]] virtual Result<void> storage_delete_file(const std::filesystem::path& relative_path) = 0;
  // Removes the directory relative to the output folder when it is empty; one with entries is
  // kept (logged at WARN) and that is no failure.
  [[nodiscard]] virtual Result<void> storage_remove_dir_if_empty(const std::filesystem::path& relative_path) = 0;
  // Extends the file with zeros or cuts it.
  [[nodiscard]] virtual Result<void> storage_set_file_length(std::size_t file_index, std::uint64_t length) = 0;
  // Moves every open file into a new backend; this one is left without files.
  [[nodiscard]] virtual Result<std::unique_ptr<StorageBackend>> storage_take() = 0;
  // Called after each verified piece.
  [[nodiscard]] virtual Result<void> on_piece_completed(std::uint32_t piece_index) = 0;
};

// Builds storage backends; holds no state, so one may be shared by any number of torrents.
class StorageFactory {
 public:
  virtual ~StorageFactory() = default;

  // The concrete kind of this factory.
  [[nodiscard]] virtual std::type_index factory_type_id() const = 0;
  // A backend over the options' output folder with no file opened.
  [[nodiscard]] virtual std::unique_ptr<StorageBackend> create_backend(
      const TorrentStorageOptions& options, std::span<const core::FileDetails> files) const = 0;
  // A backend with every file of the list opened (storage_init); nothing stays open on failure.
  [[nodiscard]] virtual Result<std::unique_ptr<StorageBackend>> create_filesystem_backend(
      const TorrentStorageOptions& options, std::span<const core::FileDetails> files) const = 0;
  // Whether this factory is of the kind named.
  [[nodiscard]] virtual bool is_factory_type(std::type_index type) const = 0;
  [[nodiscard]] virtual std::unique_ptr<StorageFactory> clone_factory() const = 0;
};

// A path as it appears in error and log texts: in double quotes, with backslashes, quotes and
// control characters escaped as in a string literal.
[[nodiscard]] std::string quoted_path(const std::filesystem::path& path);

}  // namespace vezadivo
