// minisign public keys and signatures, and their check with libsodium.
#include <sodium.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/updater.hpp"

namespace orvalstream::platform {
namespace {

// Both files are a few hundred bytes; this bounds the work on a hostile manifest.
constexpr std::size_t kMaxEncodedFile = 64 * 1024;

// The static runs sodium_init once, even with several threads arriving together. A repeated
// initialisation returns 1, so only a negative value counts as failure.
void init_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) std::abort();  // only without a usable random source, which verification never needs
}

// Decodes standard base64 with padding; `ignore` lists characters skipped between groups.
vezadivo::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, const char* ignore) {
  init_sodium();
  // At most 3 bytes per 4 characters; the text is capped, so no overflow.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder may stop at a character it does not know and still return 0.
  // Comparing that pointer with the end of the text rejects such input: "QUJD!" would otherwise
  // pass as the three bytes of "QUJD".
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return vezadivo::fail("not valid base64");
  }
  // The buffer was sized by an upper bound: "QUJD" gets 4 / 4 * 3 + 3 = 6 bytes and keeps 3.
  out.resize(length);
  return out;
}

// The file's lines, without line ends; a final empty line from a trailing newline is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty lines in the middle are kept, so they count in the callers' checks on the number of
  // lines. The results are views into the text, which must outlive them.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Has to come before the prefix is removed: npos + 1 wraps to 0, nothing would be cut off and
    // the loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Undoes the outer of two base64 layers: the whole key or signature file arrives encoded, and its
// inner lines are decoded later by decode_line. The length is checked first, before any buffer is
// allocated for it.
vezadivo::Result<std::string> decode_file(std::string_view base64_file, const char* what) {
  if (base64_file.size() > kMaxEncodedFile) return vezadivo::fail(fmt::format("{} is too long", what));
  auto bytes = decode_base64(base64_file, " \t\r\n");
  if (!bytes) return vezadivo::fail(fmt::format("{} is not valid base64", what));
  return std::string(bytes->begin(), bytes->end());
}

// Succeeds only with exactly N bytes, so the parsers can copy from fixed offsets without further
// length checks. Unlike decode_file it skips no characters: a space within the line is an error.
template <std::size_t N>
vezadivo::Result<std::array<std::uint8_t, N>> decode_line(std::string_view line, const char* what) {
  auto bytes = decode_base64(line, nullptr);
  if (!bytes || bytes->size() != N) {
    return vezadivo::fail(fmt::format("{}: not base64 of {} bytes", what, N));
  }
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

// The final space belongs to both prefixes. The length of kTrusted decides where the signed
// comment text begins, so a changed prefix would also change the bytes that verify_minisign
// checks.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// As minisign shows it: the 8 bytes read as a little-endian number, in hexadecimal.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  // Testing before the decrement lets the unsigned index run from 7 down to 0 and stop. The bytes
  // 01 00 00 00 00 00 00 00 print as "0000000000000001".
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

}  // namespace

vezadivo::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  auto text = decode_file(base64_file, "public key");
  if (!text) return vezadivo::fail(std::move(text.error()));
  const auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return vezadivo::fail("public key: not a minisign public-key file");
  }
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, hence the offsets
  // 2 and 10 below.
  auto blob = decode_line<42>(lines[1], "public key");
  if (!blob) return vezadivo::fail(std::move(blob.error()));
  if ((*blob)[0] != 'E' || (*blob)[1] != 'd') return vezadivo::fail("public key: unsupported algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), blob->data() + 2, 8);
  std::memcpy(key.key.data(), blob->data() + 10, 32);
  return key;
}

vezadivo::Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file) {
  auto text = decode_file(base64_file, "signature");
  if (!text) return vezadivo::fail(std::move(text.error()));
  const auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return vezadivo::fail("signature: not a minisign signature file");
  }
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto blob = decode_line<74>(lines[1], "signature");
  if (!blob) return vezadivo::fail(std::move(blob.error()));
  MinisignSignature sig;
  // "ED" marks a signature over a hash of the data, "Ed" one over the data itself. Only the case
  // of the second letter differs, and verify_minisign needs to know which it is.
  if ((*blob)[0] == 'E' && (*blob)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*blob)[0] != 'E' || (*blob)[1] != 'd') {
    return vezadivo::fail("signature: unsupported algorithm");
  }
  std::memcpy(sig.key_id.data(), blob->data() + 2, 8);
  std::memcpy(sig.signature.data(), blob->data() + 10, 64);
  // Kept byte for byte after the prefix, because the second signature covers exactly this text;
  // trimming a space would make it fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_line<64>(lines[3], "signature's trusted comment");
  if (!global) return vezadivo::fail(std::move(global.error()));
  sig.global_signature = *global;
  return sig;
}

vezadivo::Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                       std::span<const std::byte> data) {
  init_sodium();
  // The id is not part of either signed message, so a match proves nothing by itself. Comparing it
  // first gives an error that names both keys instead of a plain verification failure.
  if (signature.key_id != key.key_id) {
    return vezadivo::fail(fmt::format("key id mismatch: signed with key {}, the trusted key is {}",
                                      key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  // A prehashed signature is checked against the unkeyed 64-byte BLAKE2b hash, the other kind
  // against the data directly. Taking the wrong branch makes a genuine signature fail.
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (verified != 0) return vezadivo::fail("signature verification failed");

  // The trusted comment is signed together with the signature it accompanies.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  // The signed message is the 64 signature bytes followed by the comment, in that order; a comment
  // of 20 bytes makes 84. This ties the comment to this one signature.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return vezadivo::fail("signature verification failed: the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace orvalstream::platform
