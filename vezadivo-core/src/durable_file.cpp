// Durable whole-file replace over POSIX calls.
#include "vezadivo_core/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "vezadivo_core/quoted.hpp"

namespace vezadivo::core {

// Replaces a file as a whole, so that whoever opens the target finds either the old or the new
// content. DurableReplace::open creates a temporary file beside the target and write() adds bytes
// to it. commit() then syncs and closes that file, renames it over the target and syncs the
// folder, in that order. A failure carries the step it happened in, and replace_file_durably runs
// the whole sequence for one buffer. The helpers repeat calls interrupted by a signal and turn
// errno into an Error.
Error os_error(int errnum) {
  return Error(fmt::format("{} (os error {})", std::system_category().message(errnum), errnum));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    // Leaving -1 behind keeps a single owner, so the descriptor is closed once.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  // Only descriptors whose writes are already synced or abandoned get here; close has nothing to add.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<UniqueFd, int> open_fd_errno(const std::filesystem::path& path, int flags, unsigned mode) {
  for (;;) {
    // O_CLOEXEC is added to every open so that programs started with exec do not inherit the
    // descriptor.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  auto opened = open_fd_errno(path, flags, mode);
  if (!opened) return fail(os_error(opened.error()));
  return std::move(*opened);
}

Result<void> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return fail("failed to write whole buffer");
    // A write may take only part of the buffer: if 4 of 10 bytes went out, the next round offers
    // the other 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_to_end_fd(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  // The limit is a stopping point, not an exact cut: the last read can overshoot it by up to one
  // buffer. A result longer than limit tells the caller that the input was too long.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::filesystem::path durable_temp_path(const std::filesystem::path& target) {
  // The same folder keeps both names on one file system, normally, which rename needs.
  return std::filesystem::path(target.native() + ".tmp");
}

namespace {

Result<void> sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return fail(os_error(errno));
  }
}

std::unexpected<DurableError> step_failed(DurableStep step, Error cause) {
  return std::unexpected(DurableError{step, std::move(cause)});
}

}  // namespace

std::expected<DurableReplace, DurableError> DurableReplace::open(std::filesystem::path target) {
  auto temp = durable_temp_path(target);
  // O_TRUNC discards whatever an interrupted earlier attempt left under this name.
  auto fd = open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return step_failed(DurableStep::OpenTemp, std::move(fd.error()));
  return DurableReplace(std::move(target), std::move(temp), std::move(*fd));
}

std::expected<void, DurableError> DurableReplace::write(std::span<const std::uint8_t> bytes) {
  // commit() releases fd_, so an empty one means that the file has already been handed over.
  if (!fd_) return step_failed(DurableStep::Write, Error::bug("write after commit"));
  if (auto written = write_all_fd(fd_.get(), bytes); !written) {
    return step_failed(DurableStep::Write, std::move(written.error()));
  }
  return {};
}

std::expected<void, DurableError> DurableReplace::commit() && {
  if (!fd_) return step_failed(DurableStep::Write, Error::bug("commit twice"));
  // The data must be on the disk before the rename can make it the target's.
  if (auto synced = sync_fd(fd_.get()); !synced) {
    return step_failed(DurableStep::Write, std::move(synced.error()).context("error syncing"));
  }
  // Some file systems report delayed write errors only at close.
  if (::close(fd_.release()) != 0 && errno != EINTR) {
    // release() gave up ownership before the close, so the descriptor is not closed a second time
    // after a failure.
    return step_failed(DurableStep::Write, os_error(errno).context("error closing"));
  }
  // Until this call succeeds the target keeps its old content.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return step_failed(DurableStep::Rename, os_error(errno));
  auto folder = target_.parent_path();
  // A bare file name such as "a.txt" has an empty parent path and lies in the current folder.
  if (folder.empty()) folder = ".";
  auto dir = open_fd(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    return step_failed(DurableStep::SyncFolder,
                       std::move(dir.error()).context(fmt::format("error syncing folder {}", core::quoted(folder.native()))));
  }
  // The rename has already taken effect here. If this sync fails, the new content is visible but
  // may not survive a crash.
  if (auto synced = sync_fd(dir->get()); !synced) {
    return step_failed(DurableStep::SyncFolder, std::move(synced.error())
                                                    .context(fmt::format("error syncing folder {}", core::quoted(folder.native()))));
  }
  return {};
}

std::expected<void, DurableError> replace_file_durably(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes) {
  auto replace = DurableReplace::open(target);
  if (!replace) return std::unexpected(std::move(replace.error()));
  // Leaving without commit() means no rename, so the target stays as it was.
  if (auto written = replace->write(bytes); !written) return written;
  return std::move(*replace).commit();
}

}  // namespace vezadivo::core
