// The updater's decoders from arbitrary input: the manifest, and minisign signature and key files (given
// raw and as the base64 the settings and the manifest carry). No crash, and what parses is consistent.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/updater.hpp"

namespace up = orvalstream::platform;

namespace {

std::string base64(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (sodium_init() < 0) std::abort();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto manifest = up::parse_update_manifest(input)) {
    for (const auto& [name, artifact] : manifest->platforms) {
      (void)up::parse_minisign_signature(artifact.signature);
    }
    // What was read as a version prints back as the same version.
    auto again = orvalstream::platform::parse_semantic_version(up::format_version(manifest->version));
    if (!again || up::compare_versions(*again, manifest->version) != 0) std::abort();
  }

  const std::string encoded = base64(input);
  for (const std::string_view text : {input, std::string_view(encoded)}) {
    const auto sig = up::parse_minisign_signature(text);
    if (sig && up::parse_minisign_public_key(text)) std::abort();  // one file cannot be both
    if (sig) {
      // A parsed signature is checked without crashing; random bytes never verify.
      up::MinisignPublicKey key;
      key.key_id = sig->key_id;
      (void)up::verify_minisign(key, *sig, std::as_bytes(std::span(input)));
    }
  }
  return 0;
}
