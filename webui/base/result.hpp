#pragma once
// Failures are values: every fallible step returns an Error or a Result<T>
// that the caller checks before going on. Nothing is thrown across a handler.
#include <string>
#include <utility>
#include <variant>

struct Error {
  int code = 0;         // errno where the failure came from the system, else 0
  std::string message;  // the failure's text, e.g. "open devices.json: permission denied"
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}                       // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}                   // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }           // *parse(...) moves, never copies
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// An Error with an empty message and code 0 means success where a function
// returns only Error.
inline bool failed(const Error& e) { return e.code != 0 || !e.message.empty(); }
