/*
 * Feeds a table of doubles to whole_number() and checks truncation, both clamped ends and the NaN
 * fallback.
 */
#include "support/whole_number.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace {

TEST(WholeNumber, TruncatesTowardZeroAndClampsWhatNoIntCanHold) {
  const double inf = std::numeric_limits<double>::infinity();
  struct CASE {
    double v;
    // Matters only when v is NaN; elsewhere it is ignored, as 0.0 with 7 still gives 0.
    int if_nan;
    int expected;
  } cases[] = {
      {511.99, 0, 511},        {-511.99, 0, -511},     {0.0, 7, 0},
      {2147483646.9, 0, 2147483646},
      {2147483647.0, 0, INT_MAX}, {1e300, 0, INT_MAX},   {inf, 0, INT_MAX},
      {-2147483648.0, 0, INT_MIN}, {-1e300, 0, INT_MIN}, {-inf, 0, INT_MIN},
      {std::nan(""), 0, 0},    {std::nan(""), 1, 1},   // NaN gives the caller's choice
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(whole_number(c.v, c.if_nan), c.expected) << c.v;
  }
}

}  // namespace
