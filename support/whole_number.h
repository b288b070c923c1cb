// The one conversion of a double to int: whole numbers for VirtualBox, the runtime and the log
// from doubles that come from the preferences, the init data, the job description, the
// command line or a clock. Those can hold any figure, also NaN or 1e300, and converting such a
// double to int is undefined; whole_number never does that.
#pragma once

#include <climits>

/// `v` truncated toward zero; NaN gives `if_nan`, a value no int can hold the nearest end.
inline int whole_number(double v, int if_nan = 0) {
  if (v != v) return if_nan;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}
