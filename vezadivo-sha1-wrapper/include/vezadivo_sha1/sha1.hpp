// Incremental SHA-1 over the platform's crypto library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vezadivo::sha1 {

using Sha1Digest = std::array<std::uint8_t, 20>;

// One digest in progress. Used by one thread at a time; never copied.
// A failure of the crypto library is an unrecoverable fault: the process aborts naming the call.
class Sha1Digester {
 public:
  Sha1Digester();
  ~Sha1Digester();
  Sha1Digester(Sha1Digester&& other) noexcept;
  Sha1Digester& operator=(Sha1Digester&& other) noexcept;
  Sha1Digester(const Sha1Digester&) = delete;
  Sha1Digester& operator=(const Sha1Digester&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Consumes the digester.
  [[nodiscard]] Sha1Digest finish() &&;

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// The digest of one buffer.
[[nodiscard]] Sha1Digest sha1_of(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline Sha1Digest sha1_of(std::string_view bytes) {
  return sha1_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vezadivo::sha1
