#include "shell/metainfo_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace orvalstream::shell {
namespace {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace

vezadivo::Result<std::string> read_metainfo_file(const std::filesystem::path& path) {
  // Non-blocking open: a FIFO must not hold the pool's thread before it is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return vezadivo::fail(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return vezadivo::fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return vezadivo::fail("not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxMetainfoFileBytes) return vezadivo::fail("larger than 64 MiB");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    // A file that grows while read is still held to the cap.
    if (filled == bytes.size()) {
      if (bytes.size() > kMaxMetainfoFileBytes) return vezadivo::fail("larger than 64 MiB");
      bytes.resize(bytes.size() + 4096);
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return vezadivo::fail(os_error_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}


}  // namespace orvalstream::shell
