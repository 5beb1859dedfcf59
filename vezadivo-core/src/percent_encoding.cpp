// Percent-encoding of raw bytes.
#include "vezadivo_core/percent_encoding.hpp"
