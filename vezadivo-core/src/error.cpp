// Text forms of Error.
#include "vezadivo_core/error.hpp"

namespace vezadivo {

// Renders an Error's messages either on one line, joined by ": ", or as the first message with its
// causes listed below it.
std::string Error::chain_text() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string Error::report_text() const {
  // Needs at least one message in the chain.
  std::string out = chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain_.size(); ++i) {
      out += "\n    ";
      out += chain_[i];
    }
  }
  return out;
}

}  // namespace vezadivo
