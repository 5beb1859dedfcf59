// The filesystem storage: a torrent's files under its output folder, opened on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <typeindex>

#include "vezadivo/storage.hpp"

namespace vezadivo {

// A torrent may have far more files than a process may open: the backend keeps at most
// `max_open_files` of them open, opens the others when they are used and closes the least recently
// used first. A descriptor is closed only once no read or write is using it. Reads and writes of
// any files run in parallel (positioned I/O needs no common file position). Dropping the backend
// closes what it still holds.
class FilesystemBackend final : public StorageBackend {
 public:
  // Enough for the files a download touches at once, while several torrents of many files and
  // their peers' sockets still fit the common limit of 1024 descriptors.
  static constexpr std::size_t kDefaultMaxOpenFiles = 128;

  explicit FilesystemBackend(std::filesystem::path output_folder, std::size_t max_open_files = kDefaultMaxOpenFiles);
  ~FilesystemBackend() override;
  FilesystemBackend(const FilesystemBackend&) = delete;
  FilesystemBackend& operator=(const FilesystemBackend&) = delete;

  [[nodiscard]] Result<void> storage_init(const TorrentStorageOptions& options,
                                          std::span<const core::FileDetails> files) override;
  [[nodiscard]] Result<std::size_t> storage_read_at(std::size_t file_index, std::uint64_t offset,
                                                    std::span<std::uint8_t> buffer) override;
  [[nodiscard]] Result<void> storage_write_all_at(std::size_t file_index, std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] Result<void> storage_delete_file(const std::filesystem::path& relative_path) override;
  [[nodiscard]] Result<void> storage_remove_dir_if_empty(const std::filesystem::path& relative_path) override;
  [[nodiscard]] Result<void> storage_set_file_length(std::size_t file_index, std::uint64_t length) override;
  [[nodiscard]] Result<std::unique_ptr<StorageBackend>> storage_take() override;
  [[nodiscard]] Result<void> on_piece_completed(std::uint32_t piece_index) override;

 private:
  class FileTable;

  std::filesystem::path output_folder_;
  std::unique_ptr<FileTable> files_;
};

class FilesystemStorageFactory final : public StorageFactory {
 public:
  [[nodiscard]] std::type_index factory_type_id() const override;
  [[nodiscard]] std::unique_ptr<StorageBackend> create_backend(
      const TorrentStorageOptions& options, std::span<const core::FileDetails> files) const override;
  [[nodiscard]] Result<std::unique_ptr<StorageBackend>> create_filesystem_backend(
      const TorrentStorageOptions& options, std::span<const core::FileDetails> files) const override;
  [[nodiscard]] bool is_factory_type(std::type_index type) const override;
  [[nodiscard]] std::unique_ptr<StorageFactory> clone_factory() const override;
};

// Raises this process's soft limit on open descriptors to its hard limit, so many torrents' files
// and many peers fit; gives the soft limit now in force. Called once at start; the storage works
// within any limit without it.
[[nodiscard]] Result<std::uint64_t> raise_open_file_limit();

}  // namespace vezadivo
