// A word shared between the runtime's timer thread and the application's thread.
//
// The status flags and counters are plain words: each has one writer at a time, and a reader
// may see a value up to one tick old. Relaxed atomics keep exactly that meaning while making
// every access well defined. The wrapper reads and assigns like the plain value it stands for
// (`if (cirro_status.suspended)`, `cirro_status.reread_app_info = 0;`); pass `.load()` to
// printf-style functions.
#pragma once

#include <atomic>

template <typename T>
class shared_word {
 public:
  constexpr shared_word(T value = T()) noexcept : value_(value) {}
  shared_word(const shared_word& other) noexcept : value_(other.load()) {}
  shared_word& operator=(const shared_word& other) noexcept {
    store(other.load());
    return *this;
  }
  shared_word& operator=(T value) noexcept {
    store(value);
    return *this;
  }
  operator T() const noexcept { return load(); }
  T load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void store(T value) noexcept { value_.store(value, std::memory_order_relaxed); }
  /// Adds `delta` and returns the new value (single writer, so no lost updates either way).
  T add(T delta) noexcept {
    T v = load() + delta;
    store(v);
    return v;
  }

 private:
  std::atomic<T> value_;
};
