// The bytes of a .torrent file named by the page, a launch argument or a second start: read only
// when it is a regular file (links followed) of bounded size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "vezadivo_core/error.hpp"

namespace orvalstream::shell {

inline constexpr std::uint64_t kMaxMetainfoFileBytes = std::uint64_t{64} << 20;

// The error is the reason alone: "not a regular file", "larger than 64 MiB", or the system's message
// with " (os error N)".
[[nodiscard]] vezadivo::Result<std::string> read_metainfo_file(const std::filesystem::path& path);

}  // namespace orvalstream::shell
