#pragma once
// A value or the text of what went wrong. Errors the system reports travel as these values,
// never as exceptions across a subsystem's boundary.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

template <class E = std::string>
struct failure {
  E error;
};

// Makes the error side of any result: `return fail("no printer specified");`
inline failure<std::string> fail(std::string text) { return {std::move(text)}; }
template <class E>
failure<E> fail_with(E e) { return {std::move(e)}; }

template <class T, class E = std::string>
class result {
 public:
  using value_type = T;
  using error_type = E;

  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  result(failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Calling value() on an error, or error() on a value, is a broken invariant (std::bad_variant_access).
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// For operations that give nothing but can fail: result<ok_t>.
struct ok_t {
  friend bool operator==(ok_t, ok_t) = default;
};

}  // namespace corvane
