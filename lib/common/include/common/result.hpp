#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

// The failure of an operation. The message is the failing step's own text and travels up
// unchanged, with no prefix or context added, all the way to the MCP client.
struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

// A value or an error: the subset of std::expected this program uses, so that moving to
// std::expected later is a rename.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  // Like std::expected: a default-constructed Result holds a value-initialised T.
  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value() && "value() of a failed Result");
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value() && "value() of a failed Result");
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value() && "value() of a failed Result");
    return std::get<0>(std::move(state_));
  }

  E& error() & {
    assert(!has_value() && "error() of a successful Result");
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!has_value() && "error() of a successful Result");
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!has_value() && "error() of a successful Result");
    return std::get<1>(std::move(state_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value() && "value() of a failed Result"); }

  E& error() & {
    assert(failed_ && "error() of a successful Result");
    return error_;
  }
  const E& error() const& {
    assert(failed_ && "error() of a successful Result");
    return error_;
  }
  E&& error() && {
    assert(failed_ && "error() of a successful Result");
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace common
