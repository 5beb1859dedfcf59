// Which files of a torrent an add downloads, and the folder name its files go under.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo_core/error.hpp"

namespace vezadivo {

// The selection from only_files (kept exactly as given, after a range check) or from
// only_files_regex (an unanchored search over each file's relative path, indices ascending);
// absent when neither is given, meaning every file. Unless list_only, each file a pattern selects is
// logged at INFO as "will download".
[[nodiscard]] Result<std::optional<std::vector<std::size_t>>> select_files(
    const ResolvedMetadata& metadata, const std::optional<std::vector<std::size_t>>& only_files,
    const std::optional<std::string>& only_files_regex, bool list_only);

// The folder a torrent of several files gets under the default download folder: the info name, else
// the magnet display name, else the stem of the largest file. Absent for one file (or an empty name).
// A name that could leave the download folder fails with "path traversal in torrent name detected".
[[nodiscard]] Result<std::optional<std::filesystem::path>> check_torrent_name(
    const ResolvedMetadata& metadata, const std::optional<std::string>& display_name);

}  // namespace vezadivo
