// Why a non-waiting receive found no value.
#pragma once

namespace vezadivo::core {

// Nothing there yet (Empty), or nothing there and nothing more can come (Closed).
enum class ReceiveError { Empty, Closed };

}  // namespace vezadivo::core
