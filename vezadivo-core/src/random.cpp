// Randomness through OpenSSL's CSPRNG, which keeps per-thread state seeded from getrandom().
#include "vezadivo_core/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vezadivo::core {

void fill_random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      std::fprintf(stderr, "fatal: RAND_bytes failed\n");
      std::abort();
    }
    out = out.subspan(n);
  }
}

}  // namespace vezadivo::core
