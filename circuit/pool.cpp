#include "circuit/pool.hpp"
