// Lookup, Brotli decoding and request resolution over the embedded files.
#include "platform/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace orvalstream::platform {
namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit, which lets percent_decode leave
// such text alone. Both letter cases count: 'b' and 'B' give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" with two hex digits becomes that byte; a "%" without them stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. In "%41" the test is 0 + 2 < 3 and passes; in "a%4" it
    // is 1 + 2 < 3 and fails, so the "%" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a "/". The result is not scanned again, so "%2541" ends as
        // "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own ++i steps over the "%".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Frees the decoder on every way out of decompress, the error returns included.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decodes into a buffer of exactly the stored length: the stream must end there, with no input left.
vezadivo::Result<std::vector<std::uint8_t>> decompress(const EmbeddedFile& file) {
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return vezadivo::fail("cannot create a Brotli decoder");
  std::vector<std::uint8_t> out(file.plain_size);
  std::size_t in_left = file.compressed.size();
  auto* in = reinterpret_cast<const std::uint8_t*>(file.compressed.data());
  std::size_t out_left = out.size();
  std::uint8_t* next_out = out.data();
  // One call is enough because the whole input and the whole output buffer are given at once. It
  // lowers in_left and out_left as it goes, and the checks below read what remains.
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
  const auto failure = [&](std::string_view why) {
    return vezadivo::fail(fmt::format("embedded file \"{}\" {}", file.path, why));
  };
  switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      // Success only says that the stream ended. With a stored length of 100 and 90 bytes decoded,
      // out_left is 10 and the tail would be zeros that were never in the file.
      if (out_left != 0) return failure(fmt::format("is shorter than its stored length of {} bytes", out.size()));
      if (in_left != 0) return failure("has data after its compressed stream");
      return out;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return failure(fmt::format("is longer than its stored length of {} bytes", out.size()));
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      return failure("has a truncated compressed stream");
    case BROTLI_DECODER_RESULT_ERROR:
      break;
  }
  return failure(fmt::format("has a corrupt compressed stream: {}",
                             BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
}

}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable() : files_(detail::built_in_files()) {}

EmbeddedAssetTable::EmbeddedAssetTable(std::span<const EmbeddedFile> files) : files_(files) {}

const EmbeddedFile* EmbeddedAssetTable::find(std::string_view path) const {
  // The binary search relies on files_ being sorted by path. It finds the first path not less than
  // the wanted one, so the comparison below must still tell a hit from a neighbour.
  const auto it = std::ranges::lower_bound(files_, path, {}, &EmbeddedFile::path);
  return it != files_.end() && it->path == path ? &*it : nullptr;
}

vezadivo::Result<std::optional<std::vector<std::uint8_t>>> EmbeddedAssetTable::get(std::string_view path) const {
  const EmbeddedFile* file = find(path);
  if (file == nullptr) return std::nullopt;
  auto bytes = decompress(*file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::move(*bytes);
}

vezadivo::Result<ServedAsset> EmbeddedAssetTable::resolve(std::string_view request_path) const {
  std::string decoded = percent_decode(request_path);
  // For an empty path or one of slashes alone the search gives npos; min turns that into the size,
  // which selects "index.html" below. "//app.js" gives start 2 and the key "/app.js".
  const std::size_t start = std::min(decoded.find_first_not_of('/'), decoded.size());
  std::string key = "/";
  key += start == decoded.size() ? std::string_view("index.html") : std::string_view(decoded).substr(start);

  const EmbeddedFile* file = find(key);
  if (file == nullptr) file = find(key + ".html");
  if (file == nullptr) file = find(key + "/index.html");
  if (file == nullptr) file = find("/index.html");
  if (file == nullptr) return vezadivo::fail("no embedded file answers the request, not even the start page");
  auto bytes = decompress(*file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The path and type come from the stored entry, not the request: "/about" answered by
  // "/about.html" reports the latter.
  return ServedAsset{file->path, std::move(*bytes), file->mime_type};
}

}  // namespace orvalstream::platform
