// SHA-1 through OpenSSL's EVP interface (which picks the CPU's SHA extensions where present).
#include "vezadivo_sha1/sha1.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vezadivo::sha1 {
namespace {

// Prints the oldest queued OpenSSL error, or 0 if the queue is empty, as it can be for misuse
// caught here, such as "finish twice".
[[noreturn]] void fatal(const char* call) {
  std::fprintf(stderr, "fatal: SHA-1: %s failed (OpenSSL error %lu)\n", call, ERR_get_error());
  std::abort();
}

// Fetched once: an implicit fetch on every init costs a provider look-up per digest.
const EVP_MD* sha1_md() {
  // Initialized once even with several threads, and kept until the process ends.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (m == nullptr) fatal("EVP_MD_fetch");
    return m;
  }();
  return md;
}

}  // namespace

Sha1Digester::Sha1Digester() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) fatal("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(ctx_, sha1_md(), nullptr) != 1) fatal("EVP_DigestInit_ex");
}

Sha1Digester::~Sha1Digester() { EVP_MD_CTX_free(ctx_); }

Sha1Digester::Sha1Digester(Sha1Digester&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha1Digester& Sha1Digester::operator=(Sha1Digester&& other) noexcept {
  // Without this check, self-assignment would free the context and then store the same dangling
  // pointer again.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha1Digester::update(std::span<const std::uint8_t> bytes) {
  // Returns before the null check, so an empty update does nothing even after finish.
  if (bytes.empty()) return;
  if (ctx_ == nullptr) fatal("update after finish");
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) fatal("EVP_DigestUpdate");
}

Sha1Digest Sha1Digester::finish() && {
  if (ctx_ == nullptr) fatal("finish twice");
  Sha1Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) fatal("EVP_DigestFinal_ex");
  if (len != out.size()) fatal("EVP_DigestFinal_ex (digest length)");
  // Clearing the pointer keeps the destructor from freeing it twice and lets later calls detect
  // the finished state.
  EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
  return out;
}

Sha1Digest sha1_of(std::span<const std::uint8_t> bytes) {
  Sha1Digester d;
  d.update(bytes);
  // finish is only callable on an rvalue, hence the move.
  return std::move(d).finish();
}

}  // namespace vezadivo::sha1
