// Cryptographically strong random bytes from the operating system's entropy.
#pragma once

#include <cstdint>
#include <span>

namespace vezadivo::core {

// Fills the buffer. The generator cannot fail on a working system; if it does, the process aborts.
void fill_random_bytes(std::span<std::uint8_t> out);

}  // namespace vezadivo::core
