// The in-memory have bitmap.
#include "vezadivo/bitv_factory.hpp"

namespace vezadivo {

std::unique_ptr<HaveBitmap> InMemoryHaveBitmap::into_boxed() && {
  auto moved = std::make_unique<InMemoryHaveBitmap>(std::move(bits_));
  bits_ = BitVec();
  return moved;
}

}  // namespace vezadivo
