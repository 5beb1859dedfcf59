// The web interface's files, compressed into the program at build time, and how a request of the web
// view finds one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vezadivo_core/error.hpp"

namespace orvalstream::platform {

// The policy every embedded file is served under: the page's own scripts, styles and images alone.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One stored file. The views point into the program's read-only data.
struct EmbeddedFile {
  std::string_view path;        // absolute within the interface, beginning with "/"
  std::string_view compressed;  // Brotli stream
  std::size_t plain_size;       // length of the decompressed bytes
  std::string_view mime_type;
};

// What a request is answered with: the stored path that matched, its bytes and type.
struct ServedAsset {
  std::string_view path;
  std::vector<std::uint8_t> bytes;
  std::string_view mime_type;
};

// Never changes once built: every operation only reads, so any thread may use it without a lock.
class EmbeddedAssetTable {
 public:
  // The files built into the program.
  EmbeddedAssetTable();
  // Over the given files, which must be sorted by path (byte order) with no path twice, and outlive
  // the table.
  explicit EmbeddedAssetTable(std::span<const EmbeddedFile> files);

  // The decompressed bytes of the file stored under exactly this path (case-sensitive), nullopt when
  // there is none. A stream that is corrupt or does not decode to exactly its stored length is an
  // error, never short or long data.
  [[nodiscard]] vezadivo::Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view path) const;

  // Every stored file, still compressed, sorted by path.
  [[nodiscard]] std::span<const EmbeddedFile> files() const { return files_; }

  // Answers a request of the web view for its local origin. The path is percent-decoded and given one
  // leading "/" (the empty path stands for "index.html"); on a miss the key with ".html" appended,
  // the key followed by "/index.html", then "/index.html" are tried. Fails only when all of them miss.
  // Whatever the path holds, only stored files can be answered.
  [[nodiscard]] vezadivo::Result<ServedAsset> resolve(std::string_view request_path) const;

 private:
  [[nodiscard]] const EmbeddedFile* find(std::string_view path) const;

  std::span<const EmbeddedFile> files_;
};

namespace detail {
// Defined in the source that the build generates from the interface's files.
[[nodiscard]] std::span<const EmbeddedFile> built_in_files();
}  // namespace detail

}  // namespace orvalstream::platform
