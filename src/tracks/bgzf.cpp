#include "bgzf.hpp"
