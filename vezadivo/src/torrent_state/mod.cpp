#include "vezadivo/torrent_state/mod.hpp"
