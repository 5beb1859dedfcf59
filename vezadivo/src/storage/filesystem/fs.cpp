// The filesystem storage backend and its factory, over POSIX descriptors.
#include "vezadivo/storage/filesystem/fs.hpp"

#include "vezadivo_core/quoted.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "vezadivo_core/log.hpp"

namespace vezadivo {

namespace {

constexpr std::string_view kTarget = "vezadivo::storage::filesystem::fs";

Error os_error(int errnum) {
  return Error(fmt::format("{} (os error {})", std::system_category().message(errnum), errnum));
}

Error os_error(const std::error_code& ec) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// An open descriptor, closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }

  void reset() {
    // A failing close has nothing left to lose for us: every write already reported its result.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Result<FileHandle> open_file(const std::filesystem::path& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return FileHandle(fd);
    if (errno != EINTR) return fail(os_error(errno));
  }
}

// Offsets travel as 64-bit unsigned values; the kernel takes signed ones.
bool offset_fits(std::uint64_t offset, std::size_t length) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= kMax && length <= kMax - offset;
}

}  // namespace

std::string quoted_path(const std::filesystem::path& path) { return core::quoted(path.native()); }

struct FilesystemBackend::FileSlot {
  std::shared_mutex lock;
  FileHandle file;  // none for a padding file, and after storage_take
};

FilesystemBackend::FilesystemBackend(std::filesystem::path output_folder)
    : output_folder_(std::move(output_folder)) {}

FilesystemBackend::~FilesystemBackend() = default;

Result<void> FilesystemBackend::storage_init(const TorrentStorageOptions& options,
                                             std::span<const core::FileDetails> files) {
  // Built aside, so a failure leaves the current table alone and closes what this call opened.
  std::vector<FileSlot> table(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const core::FileDetails& file = files[i];
    if (file.attributes.padding) continue;
    const std::filesystem::path full_path = output_folder_ / file.relative_filename;
    const std::filesystem::path parent = full_path.parent_path();
    if (parent.empty()) return fail("bug: no parent");
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(os_error(ec));

    if (options.allow_overwrite) {
      auto opened = open_file(full_path, O_RDWR | O_CREAT);
      if (!opened) {
        return fail(std::move(opened.error())
                        .context(fmt::format("error opening {} in read/write mode", quoted_path(full_path))));
      }
      table[i].file = std::move(*opened);
    } else {
      auto created = open_file(full_path, O_WRONLY | O_CREAT | O_EXCL);
      if (!created) {
        return fail(std::move(created.error())
                        .context(fmt::format("error creating a new file (because allow_overwrite = false) {}",
                                             quoted_path(full_path))));
      }
      created->reset();
      auto opened = open_file(full_path, O_RDWR);
      if (!opened) return fail(std::move(opened.error()));
      table[i].file = std::move(*opened);
    }
  }
  files_ = std::move(table);
  return {};
}

Result<std::size_t> FilesystemBackend::storage_read_at(std::size_t file_index, std::uint64_t offset,
                                                       std::span<std::uint8_t> buffer) {
  if (file_index >= files_.size()) return fail("no such file");
  FileSlot& slot = files_[file_index];
  std::shared_lock lock(slot.lock);
  if (!slot.file) return fail("file is None");
  if (!offset_fits(offset, buffer.size())) return fail(os_error(EINVAL));
  // Short reads are normal; only the end of the file stops us early.
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(slot.file.fd(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> FilesystemBackend::storage_write_all_at(std::size_t file_index, std::uint64_t offset,
                                                     std::span<const std::uint8_t> bytes) {
  if (file_index >= files_.size()) return fail("no such file");
  FileSlot& slot = files_[file_index];
  std::shared_lock lock(slot.lock);
  if (!slot.file) return fail("file is None");
  if (!offset_fits(offset, bytes.size())) return fail(os_error(EINVAL));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(slot.file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // A regular file never takes nothing without saying why; don't spin if one does.
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> FilesystemBackend::storage_delete_file(const std::filesystem::path& relative_path) {
  const std::filesystem::path full_path = output_folder_ / relative_path;
  if (::unlink(full_path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<void> FilesystemBackend::storage_remove_dir_if_empty(const std::filesystem::path& relative_path) {
  const std::filesystem::path full_path = output_folder_ / relative_path;
  std::error_code ec;
  if (!std::filesystem::is_directory(full_path, ec)) {
    return fail(fmt::format("cannot remove dir: {} is not a directory", quoted_path(full_path)));
  }
  DIR* dir = ::opendir(full_path.c_str());
  if (dir == nullptr) return fail(os_error(errno));
  bool has_entries = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // An entry we could not read still makes the directory non-empty.
      has_entries = has_entries || errno != 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    has_entries = true;
    break;
  }
  ::closedir(dir);
  if (has_entries) {
    VEZADIVO_EVENT(core::Span(), core::Level::Warn, kTarget,
                   fmt::format("did not remove {} as it was not empty", quoted_path(full_path)));
    return {};
  }
  if (::rmdir(full_path.c_str()) != 0) {
    return fail(os_error(errno).context(fmt::format("error removing {}", quoted_path(full_path))));
  }
  return {};
}

Result<void> FilesystemBackend::storage_set_file_length(std::size_t file_index, std::uint64_t length) {
  if (file_index >= files_.size()) return fail("no such file");
  FileSlot& slot = files_[file_index];
  std::unique_lock lock(slot.lock);
  if (!slot.file) return fail("file is None");
  if (!offset_fits(length, 0)) return fail(os_error(EINVAL));
  while (::ftruncate(slot.file.fd(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return {};
}

Result<std::unique_ptr<StorageBackend>> FilesystemBackend::storage_take() {
  auto taken = std::make_unique<FilesystemBackend>(output_folder_);
  taken->files_ = std::vector<FileSlot>(files_.size());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    std::unique_lock lock(files_[i].lock);
    taken->files_[i].file = std::move(files_[i].file);
  }
  return std::unique_ptr<StorageBackend>(std::move(taken));
}

Result<void> FilesystemBackend::on_piece_completed(std::uint32_t /*piece_index*/) { return {}; }

std::type_index FilesystemStorageFactory::factory_type_id() const { return typeid(FilesystemStorageFactory); }

std::unique_ptr<StorageBackend> FilesystemStorageFactory::create_backend(
    const TorrentStorageOptions& options, std::span<const core::FileDetails> /*files*/) const {
  return std::make_unique<FilesystemBackend>(options.output_folder);
}

Result<std::unique_ptr<StorageBackend>> FilesystemStorageFactory::create_filesystem_backend(
    const TorrentStorageOptions& options, std::span<const core::FileDetails> files) const {
  auto backend = create_backend(options, files);
  if (auto init = backend->storage_init(options, files); !init) return fail(std::move(init.error()));
  return backend;
}

bool FilesystemStorageFactory::is_factory_type(std::type_index type) const { return type == factory_type_id(); }

std::unique_ptr<StorageFactory> FilesystemStorageFactory::clone_factory() const {
  return std::make_unique<FilesystemStorageFactory>();
}

}  // namespace vezadivo
