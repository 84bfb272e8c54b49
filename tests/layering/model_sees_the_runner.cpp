// Forbidden: the board model may not see the runners built on it.
#include "sim/runner/runner.hpp"
