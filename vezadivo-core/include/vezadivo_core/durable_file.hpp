// Replacing a whole file so that a crash or power loss leaves either the old content or the new,
// never an empty or torn file; and the small descriptor helpers that go with it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vezadivo_core/error.hpp"

namespace vezadivo::core {

// "No such file or directory (os error 2)": a system error as the root of an error chain.
[[nodiscard]] Error os_error(int errnum);

// An open descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Opens with O_CLOEXEC, retrying on EINTR; the error is the system's (see os_error).
[[nodiscard]] Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0666);
// Like open_fd, but hands back the errno so callers can tell a missing file from other failures.
[[nodiscard]] std::expected<UniqueFd, int> open_fd_errno(const std::filesystem::path& path, int flags,
                                                         unsigned mode = 0666);

// Writes every byte, looping over short writes; a write that accepts no bytes is a failure.
[[nodiscard]] Result<void> write_all_fd(int fd, std::span<const std::uint8_t> bytes);
// Reads to the end of the file, but stops once it holds more than `limit` bytes: a result longer
// than `limit` tells the caller the file is too large without reading all of it.
[[nodiscard]] Result<std::string> read_to_end_fd(int fd, std::size_t limit);

// The step of a durable replace that failed, so each caller can give its own text.
enum class DurableStep : std::uint8_t {
  OpenTemp,    // creating or truncating the temporary file
  Write,       // writing the bytes, or syncing them to the disk
  Rename,      // moving the temporary file over the target
  SyncFolder,  // syncing the folder so the rename itself survives a crash
};

struct DurableError {
  DurableStep step;
  Error cause;  // the system error, with what was being done when that helps
};

// The temporary name of a target: its path followed by ".tmp".
[[nodiscard]] std::filesystem::path durable_temp_path(const std::filesystem::path& target);

// One replace in steps, so a caller can log or do work between them. open() creates or truncates
// the temporary file; write() appends; commit() syncs and closes it, renames it over the target and
// syncs the folder. Dropped without a commit, it closes the temporary file and leaves it behind:
// it is never read, and the next replace of the same target truncates it.
class DurableReplace {
 public:
  [[nodiscard]] static std::expected<DurableReplace, DurableError> open(std::filesystem::path target);

  [[nodiscard]] const std::filesystem::path& target() const { return target_; }
  [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_; }

  [[nodiscard]] std::expected<void, DurableError> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, DurableError> commit() &&;

 private:
  DurableReplace(std::filesystem::path target, std::filesystem::path temp, UniqueFd fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

  std::filesystem::path target_;
  std::filesystem::path temp_;
  UniqueFd fd_;
};

// The whole replace in one call: the target holds exactly `bytes` once it returns success.
[[nodiscard]] std::expected<void, DurableError> replace_file_durably(const std::filesystem::path& target,
                                                                     std::span<const std::uint8_t> bytes);

}  // namespace vezadivo::core
