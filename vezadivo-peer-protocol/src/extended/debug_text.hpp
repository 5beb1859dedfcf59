// Debug text of byte fields in log lines.
#pragma once

#include <string>
#include <string_view>

#include "vezadivo_bencode/error.hpp"
#include "vezadivo_bencode/utf8.hpp"
#include "vezadivo_core/quoted.hpp"

namespace vezadivo::peer_protocol::extended::detail {

// Readable text as a quoted, escaped string; binary (all-zero bytes included) summarised as dictionary
// keys render in errors.
inline std::string debug_bytes(std::string_view bytes) {
  const bool all_zero = bytes.find_first_not_of('\0') == std::string_view::npos;
  if (!all_zero && !bencode::check_utf8(bytes)) return vezadivo::core::quoted(bytes);
  return bencode::render_key(bytes);
}

}  // namespace vezadivo::peer_protocol::extended::detail
