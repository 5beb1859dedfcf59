// The filesystem storage: one open file per torrent file under the output folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <typeindex>
#include <vector>

#include "vezadivo/storage.hpp"

namespace vezadivo {

// Keeps one open descriptor per non-padding file, each behind its own read/write lock: reads and
// writes share it (positioned I/O needs no common file position), length changes and the hand-over
// take it exclusively. Dropping the backend closes what it still holds.
class FilesystemBackend final : public StorageBackend {
 public:
  explicit FilesystemBackend(std::filesystem::path output_folder);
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
  struct FileSlot;

  std::filesystem::path output_folder_;
  std::vector<FileSlot> files_;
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

}  // namespace vezadivo
