#include "core/support/error.hpp"
