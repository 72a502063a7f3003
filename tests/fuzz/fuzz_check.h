// CHECK for fuzz targets: a broken property aborts, so libFuzzer keeps the
// input that broke it. Unlike assert it stays on in release builds.
#pragma once

#include <cstdlib>

#define CHECK(cond)              \
  do {                           \
    if (!(cond)) std::abort();   \
  } while (0)
