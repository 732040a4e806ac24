#include "assets/siphash.hpp"

#include <gtest/gtest.h>
