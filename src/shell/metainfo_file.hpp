// The bytes of a .torrent file named by the page, a launch argument or a second start: read only
// when it is a regular file (links followed) of bounded size.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "vezadivo_core/error.hpp"

namespace orvalstream::shell {

inline constexpr std::uint64_t kMaxMetainfoFileBytes = std::uint64_t{64} << 20;

// The error is the reason alone: "not a regular file", "larger than 64 MiB", or the system's message
// with " (os error N)".
[[nodiscard]] vezadivo::Result<std::string> read_metainfo_file(const std::filesystem::path& path);

// The same on the blocking pool; a job that could not run fails with "background task failed".
[[nodiscard]] boost::asio::awaitable<vezadivo::Result<std::string>> read_metainfo_file_on(
    boost::asio::thread_pool::executor_type pool, std::filesystem::path path);

}  // namespace orvalstream::shell
