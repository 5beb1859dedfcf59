/*
 * Reads a .torrent file into memory after checking its kind and size. The plain function does
 * blocking calls on the calling thread; the coroutine runs it on the thread pool and turns an
 * exception into an ordinary error.
 */
#include "shell/metainfo_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "vezadivo_core/durable_file.hpp"
#include "vezadivo_core/runtime.hpp"

namespace orvalstream::shell {

vezadivo::Result<std::string> read_metainfo_file(const std::filesystem::path& path) {
  // Non-blocking open: a FIFO must not hold the pool's thread before it is refused.
  auto fd = vezadivo::core::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return vezadivo::fail(std::move(fd.error()));
  // Asking the open descriptor, not the path, means the checks and the read concern the same file
  // even if the path is replaced meanwhile.
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return vezadivo::fail(vezadivo::core::os_error(errno));
  if (!S_ISREG(info.st_mode)) return vezadivo::fail("not a regular file");
  // Refuses by the stated size before reading; exactly 67108864 bytes still passes.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxMetainfoFileBytes) return vezadivo::fail("larger than 64 MiB");
  // A file that grows while read is still held to the cap.
  auto bytes = vezadivo::core::read_to_end_fd(fd->get(), kMaxMetainfoFileBytes);
  if (!bytes) return vezadivo::fail(std::move(bytes.error()));
  if (bytes->size() > kMaxMetainfoFileBytes) return vezadivo::fail("larger than 64 MiB");
  return bytes;
}

boost::asio::awaitable<vezadivo::Result<std::string>> read_metainfo_file_on(boost::asio::thread_pool::executor_type pool,
                                                                            std::filesystem::path path) {
  std::optional<vezadivo::Result<std::string>> read;
  try {
    // The job holds its own copy of the path.
    auto job = [path] { return read_metainfo_file(path); };
    read.emplace(co_await vezadivo::core::run_blocking(pool, std::move(job)));
  } catch (const std::exception&) {
    read.reset();
  }
  // Empty only when the job threw; a read error arrives as a filled result.
  if (!read) co_return vezadivo::fail("background task failed");
  co_return std::move(*read);
}

}  // namespace orvalstream::shell
