// The filesystem storage backend and its factory, over POSIX descriptors.
#include "vezadivo/storage/filesystem/fs.hpp"

#include "vezadivo_core/quoted.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "vezadivo_core/log.hpp"

namespace vezadivo {

namespace {

constexpr std::string_view kFsTarget = "vezadivo::storage::filesystem::fs";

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

// The folder that holds `relative` under `root`, opened one component at a time without following a
// symbolic link, and the last component: removals never reach outside the output folder through a
// link planted inside it.
struct ParentFolder {
  FileHandle folder;
  std::string leaf;
};

Result<ParentFolder> open_parent_no_follow(const std::filesystem::path& root, const std::filesystem::path& relative) {
  FileHandle folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(os_error(errno));
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == ".." || part.is_absolute() || text == "/") return fail(os_error(EINVAL));
    parts.push_back(text);
  }
  ParentFolder out;
  if (parts.empty()) {
    out.leaf = ".";
    out.folder = std::move(folder);
    return out;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    FileHandle next(::openat(folder.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(os_error(errno));
    folder = std::move(next);
  }
  out.folder = std::move(folder);
  out.leaf = parts.back();
  return out;
}

Result<FileHandle> open_file(const std::filesystem::path& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return FileHandle(fd);
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Error opening_error(Error cause, const std::filesystem::path& path) {
  return std::move(cause).context(fmt::format("error opening {} in read/write mode", quoted_path(path)));
}

// Offsets travel as 64-bit unsigned values; the kernel takes signed ones.
bool offset_fits(std::uint64_t offset, std::size_t length) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= kMax && length <= kMax - offset;
}

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

}  // namespace

std::string quoted_path(const std::filesystem::path& path) { return core::quoted(path.native()); }

// The files of a backend and the few of them held open, most recently used first. An I/O holds a
// reference to the descriptor it uses, so the table may let go of it at any time: it is closed
// when the last holder is done, and its number cannot be reused under a read or write meanwhile.
class FilesystemBackend::FileTable {
 public:
  using Handle = std::shared_ptr<const FileHandle>;

  struct Slot {
    std::filesystem::path path;  // empty: no file here (padding, or handed over)
    Handle open;
    std::size_t newer = kNone;
    std::size_t older = kNone;
  };

  explicit FileTable(std::size_t max_open) : max_open_(std::max<std::size_t>(1, max_open)) {}

  [[nodiscard]] std::size_t max_open() const { return max_open_; }

  // The file's descriptor, opened when it is not held already. Costs no system call when it is.
  Result<Handle> acquire(std::size_t index) {
    std::filesystem::path path;
    {
      std::lock_guard lock(mutex_);
      if (index >= slots_.size()) return fail("no such file");
      Slot& slot = slots_[index];
      if (slot.path.empty()) return fail("file is None");
      if (slot.open) {
        touch(index);
        return slot.open;
      }
      path = slot.path;
    }
    // Without the lock: a slow open of one file holds up no other.
    auto opened = open_file(path, O_RDWR);
    if (!opened) return fail(opening_error(std::move(opened.error()), path));
    Handle handle = std::make_shared<const FileHandle>(std::move(*opened));
    std::vector<Handle> closing;  // closed once the lock is released
    std::lock_guard lock(mutex_);
    if (index >= slots_.size() || slots_[index].path != path) return fail("file is None");
    Slot& slot = slots_[index];
    // Another I/O opened it meanwhile: ours is closed on return.
    if (slot.open) {
      touch(index);
      return slot.open;
    }
    slot.open = handle;
    link_newest(index);
    ++open_;
    while (open_ > max_open_) {
      const std::size_t oldest = oldest_;
      unlink(oldest);
      closing.push_back(std::move(slots_[oldest].open));
      --open_;
    }
    return handle;
  }

  // Installs a new set of files; those of `slots` that hold a descriptor are kept open, the last
  // one as the most recently used. What the old set held is closed.
  void replace(std::vector<Slot> slots) {
    std::unique_lock lock(mutex_);
    std::swap(slots_, slots);
    newest_ = oldest_ = kNone;
    open_ = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].open) continue;
      link_newest(i);
      ++open_;
    }
    lock.unlock();
  }

  // Hands every file over to an empty table; this one keeps as many slots, none with a file.
  void move_to(FileTable& other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    other.slots_ = std::move(slots_);
    other.newest_ = std::exchange(newest_, kNone);
    other.oldest_ = std::exchange(oldest_, kNone);
    other.open_ = std::exchange(open_, 0);
    slots_ = std::vector<Slot>(other.slots_.size());
  }

 private:
  // Under the lock.
  void unlink(std::size_t index) {
    Slot& slot = slots_[index];
    (slot.newer == kNone ? newest_ : slots_[slot.newer].older) = slot.older;
    (slot.older == kNone ? oldest_ : slots_[slot.older].newer) = slot.newer;
    slot.newer = slot.older = kNone;
  }
  void link_newest(std::size_t index) {
    Slot& slot = slots_[index];
    slot.newer = kNone;
    slot.older = newest_;
    if (newest_ != kNone) slots_[newest_].newer = index;
    newest_ = index;
    if (oldest_ == kNone) oldest_ = index;
  }
  void touch(std::size_t index) {
    if (newest_ == index) return;
    unlink(index);
    link_newest(index);
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::size_t newest_ = kNone;
  std::size_t oldest_ = kNone;
  std::size_t open_ = 0;
  const std::size_t max_open_;
};

FilesystemBackend::FilesystemBackend(std::filesystem::path output_folder, std::size_t max_open_files)
    : output_folder_(std::move(output_folder)), files_(std::make_unique<FileTable>(max_open_files)) {}

FilesystemBackend::~FilesystemBackend() = default;

Result<void> FilesystemBackend::storage_init(const TorrentStorageOptions& options,
                                             std::span<const core::FileDetails> files) {
  // Built aside, so a failure leaves the current table alone and closes what this call opened.
  std::vector<FileTable::Slot> table(files.size());
  std::size_t kept_open = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const core::FileDetails& file = files[i];
    if (file.attributes.padding) continue;
    const std::filesystem::path full_path = output_folder_ / file.relative_filename;
    const std::filesystem::path parent = full_path.parent_path();
    if (parent.empty()) return fail("bug: no parent");
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(os_error(ec));

    FileHandle handle;
    if (options.allow_overwrite) {
      auto opened = open_file(full_path, O_RDWR | O_CREAT);
      if (!opened) return fail(opening_error(std::move(opened.error()), full_path));
      handle = std::move(*opened);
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
      handle = std::move(*opened);
    }
    table[i].path = full_path;
    // The first files stay open for the check that follows; the others open when it reaches them.
    if (kept_open < files_->max_open()) {
      table[i].open = std::make_shared<const FileHandle>(std::move(handle));
      ++kept_open;
    }
  }
  files_->replace(std::move(table));
  return {};
}

Result<std::size_t> FilesystemBackend::storage_read_at(std::size_t file_index, std::uint64_t offset,
                                                       std::span<std::uint8_t> buffer) {
  auto file = files_->acquire(file_index);
  if (!file) return fail(std::move(file.error()));
  if (!offset_fits(offset, buffer.size())) return fail(os_error(EINVAL));
  // Short reads are normal; only the end of the file stops us early.
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread((*file)->fd(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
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
  auto file = files_->acquire(file_index);
  if (!file) return fail(std::move(file.error()));
  if (!offset_fits(offset, bytes.size())) return fail(os_error(EINVAL));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite((*file)->fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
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
  auto parent = open_parent_no_follow(output_folder_, relative_path);
  if (!parent) return fail(std::move(parent.error()));
  if (::unlinkat(parent->folder.fd(), parent->leaf.c_str(), 0) != 0) return fail(os_error(errno));
  return {};
}

Result<void> FilesystemBackend::storage_remove_dir_if_empty(const std::filesystem::path& relative_path) {
  const std::filesystem::path full_path = output_folder_ / relative_path;
  const bool is_root = relative_path.empty() || relative_path == ".";
  std::filesystem::path folder = output_folder_.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  std::filesystem::path above = folder.parent_path();
  if (above.empty()) above = ".";
  auto parent = is_root ? open_parent_no_follow(above, folder.filename())
                        : open_parent_no_follow(output_folder_, relative_path);
  if (!parent) return fail(std::move(parent.error()));
  // The folder itself is not followed either: a link named like it is no directory of ours.
  const int dir_fd =
      ::openat(parent->folder.fd(), parent->leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) {
      return fail(fmt::format("cannot remove dir: {} is not a directory", quoted_path(full_path)));
    }
    return fail(os_error(errno));
  }
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dir_fd);
    return fail(os_error(err));
  }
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
    VEZADIVO_EVENT(core::Span(), core::Level::Warn, kFsTarget,
                   fmt::format("did not remove {} as it was not empty", quoted_path(full_path)));
    return {};
  }
  if (::unlinkat(parent->folder.fd(), parent->leaf.c_str(), AT_REMOVEDIR) != 0) {
    return fail(os_error(errno).context(fmt::format("error removing {}", quoted_path(full_path))));
  }
  return {};
}

Result<void> FilesystemBackend::storage_set_file_length(std::size_t file_index, std::uint64_t length) {
  auto file = files_->acquire(file_index);
  if (!file) return fail(std::move(file.error()));
  if (!offset_fits(length, 0)) return fail(os_error(EINVAL));
  while (::ftruncate((*file)->fd(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return {};
}

Result<std::unique_ptr<StorageBackend>> FilesystemBackend::storage_take() {
  auto taken = std::make_unique<FilesystemBackend>(output_folder_, files_->max_open());
  files_->move_to(*taken->files_);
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

Result<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return fail(os_error(errno).context(
          fmt::format("error raising the open file limit from {} to {}", limit.rlim_cur, limit.rlim_max)));
    }
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vezadivo
