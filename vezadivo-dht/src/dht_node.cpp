// placeholder
#include "vezadivo_dht/dht.hpp"
