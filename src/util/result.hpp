/*
 * Carries failures back to callers as return values. A Result holds either a value or an Error;
 * functions make one by returning a plain T or an Error, and callers test ok() before they touch
 * value() or error(). On the way up, context() adds a phrase to a failure and leaves a success
 * alone, and the macros at the end return early with the error. The void form keeps an optional
 * Error behind the same calls, so TQ_TRY works with both.
 */
#pragma once
// Errors are values: an Error keeps a chain of short lower-case context phrases, outermost
// first. IPC shows message() (the outermost phrase); logs show chain().
#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tq {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error in an outer context phrase.
  Error&& context(std::string phrase) && {
    // Inserted in front because chain_ runs from outermost to innermost: Error("no such file")
    // wrapped in "read wav" has the chain "read wav: no such file" and the message "read wav".
    chain_.insert(chain_.begin(), std::move(phrase));
    return std::move(*this);
  }
  // A lone string literal picks the std::string overload, since a non-template wins the tie, so
  // braces in it stay as written. This overload is for calls with arguments.
  template <typename... Args>
  Error&& context(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(*this).context(fmt::format(f, std::forward<Args>(args)...));
  }

  // The outermost phrase alone.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The whole chain joined by ": ".
  std::string chain() const;
  const std::vector<std::string>& phrases() const { return chain_; }

  bool operator==(const Error& o) const { return chain_ == o.chain_; }

 private:
  std::vector<std::string> chain_;
};

template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // Building by index rather than by type makes a returned Error a failure even where T could
  // itself be constructed from an Error.
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Takes whatever T can be constructed from, such as a literal for Result<std::string>. The
  // excluded types keep this template from competing with the copy and move constructors and the
  // two above.
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  Result context(std::string phrase) && {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(std::move(phrase));
  }
  template <typename... Args>
  Result context(fmt::format_string<Args...> f, Args&&... args) && {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  // Precondition: !ok(). The primary template's std::get throws std::bad_variant_access in the
  // wrong state; here err_ is dereferenced without a check.
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

  Result context(std::string phrase) && {
    if (ok()) return {};
    return std::move(*err_).context(std::move(phrase));
  }
  template <typename... Args>
  Result context(fmt::format_string<Args...> f, Args&&... args) && {
    if (ok()) return {};
    return std::move(*err_).context(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace tq

// Early return of the error of a Result expression.
#define TQ_CONCAT_INNER(a, b) a##b
#define TQ_CONCAT(a, b) TQ_CONCAT_INNER(a, b)
// TQ_TRY(expr): evaluate, return its error if it failed.
#define TQ_TRY(expr)                                              \
  do {                                                            \
    auto&& tq_try_r_ = (expr);                                    \
    if (!tq_try_r_.ok()) return std::move(tq_try_r_).error();     \
  } while (0)
// TQ_TRY_ASSIGN(decl, expr): `TQ_TRY_ASSIGN(auto wav, read_wav(p));`
#define TQ_TRY_ASSIGN(decl, expr) TQ_TRY_ASSIGN_IMPL(TQ_CONCAT(tq_try_v_, __LINE__), decl, expr)
// Expands to several statements without a block, so that decl stays visible afterwards; it cannot
// be the body of an unbraced if.
#define TQ_TRY_ASSIGN_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                        \
  if (!tmp.ok()) return std::move(tmp).error();             \
  decl = std::move(tmp).value()
