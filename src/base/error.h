// Error values shared by every unit.
//
// An Error carries a kind and the text the user sees. A user message is one
// fixed Chinese sentence; a system error passes the operating system's or a
// library's text on unchanged. Errors travel as values beside results
// (Status, Result<T>); no exception crosses a unit's interface.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tovrix {

enum class ErrorKind {
  kUser,           // a sentence the user can act on
  kCancelled,      // the job's context was cancelled
  kDeadline,       // the context's time limit ran out
  kAlreadyExists,  // a target name is taken (publish)
  kLink,           // the archive holds links that need checking
  kSystem,         // the operating system's or a library's own text
};

class Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static Error user(std::string text) { return Error(ErrorKind::kUser, std::move(text)); }
  static Error system(std::string text) { return Error(ErrorKind::kSystem, std::move(text)); }
  // The error for errno `code` met on `what` (a path, or a call where no
  // path is known): a sentence of the catalogue followed by "：" and
  // `what`, the general one (with the code) for a code without its own, so
  // that the system's English never reaches the user. The kind stays
  // kSystem, except that EEXIST and ENOTEMPTY give ErrorKind::kAlreadyExists.
  static Error fromErrno(int code, const std::string& what = "");
  static Error cancelled();
  static Error deadline();
  // The one link error: recognised by its kind, never by its text.
  static Error link();

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  bool isLink() const { return kind_ == ErrorKind::kLink; }
  bool isContextEnd() const {
    return kind_ == ErrorKind::kCancelled || kind_ == ErrorKind::kDeadline;
  }

 private:
  ErrorKind kind_;
  std::string text_;
};

// Empty when all went well, otherwise one Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static Status success() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  const std::string& text() const { return error_->text(); }

 private:
  std::optional<Error> error_;
};

// A value of T, or the Error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}    // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tovrix

#define TOVRIX_CONCAT_(a, b) a##b
#define TOVRIX_CONCAT(a, b) TOVRIX_CONCAT_(a, b)

// Returns the error of a Status or Result expression from the enclosing
// function, which must return Status or Result<U>.
#define TRY(expr)                                     \
  do {                                                \
    auto&& tovrix_try_ = (expr);                      \
    if (!tovrix_try_.ok()) return tovrix_try_.error(); \
  } while (0)

// `TRY_ASSIGN(auto x, f());` declares x from a Result, or returns its error.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL_(TOVRIX_CONCAT(tovrix_r_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                      \
  if (!tmp.ok()) return tmp.error();      \
  decl = std::move(tmp).value()
