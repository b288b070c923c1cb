// Whole numbers for VirtualBox and the log from doubles that come from the preferences, the
// job description or the command line. Those files can hold any figure, also NaN or 1e300,
// and converting such a double to int is undefined; these helpers never do that.
#pragma once

#include <climits>

/// `v` truncated toward zero; NaN gives `if_nan`, a value no int can hold the nearest end.
inline int whole_number(double v, int if_nan = 0) {
  if (v != v) return if_nan;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}
