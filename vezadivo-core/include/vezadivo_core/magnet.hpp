// Magnet links: reading one from text (or a bare info hash) and writing one back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"

namespace vezadivo::core {

// A link's parts, owned. Every parsed link has at least one of the two info hashes.
struct MagnetLink {
  std::optional<HashId20> info_hash_v1{};
  std::optional<HashId32> info_hash_v2{};
  // In link order, duplicates kept.
  std::vector<std::string> trackers{};
  std::optional<std::string> name{};
  // File indices in link order, duplicates kept; present only when not empty.
  std::optional<std::vector<std::uint64_t>> selected_files{};

  friend bool operator==(const MagnetLink&, const MagnetLink&) = default;
};

// Reads a "magnet:" URL, or a bare 40-digit hex info hash, as the user pasted it.
[[nodiscard]] Result<MagnetLink> parse_magnet_link(std::string_view text);

// Writes the link's hashes, trackers and file selection; the name is not written. Reading the
// result back gives the same hashes, trackers and selection.
[[nodiscard]] std::string format_magnet_link(const MagnetLink& link);

// An independent copy of the link's file selection, for choosing the torrent's files.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> magnet_selected_files(const MagnetLink& link);

}  // namespace vezadivo::core
