// How addresses and durations read in log and error texts.
#include "vezadivo_core/display_text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

namespace vezadivo::core {

namespace {

// "integer[.fraction]unit", the fraction without trailing zeros.
std::string decimal_text(std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor, std::string_view unit) {
  std::string out = std::to_string(integer);
  if (fraction != 0) {
    out.push_back('.');
    // Each round emits one digit and stops once nothing is left, so inner zeros stay and trailing
    // ones drop. For 1.05 s the fraction 50,000,000 with divisor 100,000,000 gives "0", then "5".
    // The fraction must be below ten times the divisor.
    while (fraction != 0 && divisor != 0) {
      out.push_back(static_cast<char>('0' + fraction / divisor));
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out.append(unit);
  return out;
}

}  // namespace

std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), port);
  // The scope as a number: the interface-name form depends on the machine.
  auto v6 = address.to_v6();
  const auto scope = v6.scope_id();
  // Cleared so that to_string() adds no scope of its own; the number is put back below.
  v6.scope_id(0);
  if (scope == 0) return fmt::format("[{}]:{}", v6.to_string(), port);
  return fmt::format("[{}%{}]:{}", v6.to_string(), scope, port);
}

std::string duration_debug_text(Duration d) {
  const auto total = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  const std::uint64_t secs = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;
  // The largest unit with a non-zero whole part wins, and the divisor is the place value of the
  // first decimal: 1,500,000 ns reads "1.5ms".
  if (secs > 0) return decimal_text(secs, nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return decimal_text(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  if (nanos >= 1'000) return decimal_text(nanos / 1'000, nanos % 1'000, 100, "\u00b5s");
  // Zero also ends up here, as "0ns".
  return decimal_text(nanos, 0, 1, "ns");
}

}  // namespace vezadivo::core
