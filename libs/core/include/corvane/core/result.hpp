// The return type of every operation that can fail: a value, or the AppError that says why not.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane/core/error.hpp"

namespace corvane::core {

template <class T>
class [[nodiscard]] Result {
  public:
    using value_type = T;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, AppError> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(const AppError& error) : state_(std::in_place_index<1>, error) {}
    Result(AppError&& error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const AppError& error() const& {
        assert(!ok());
        return std::get<1>(state_);
    }
    AppError&& error() && {
        assert(!ok());
        return std::get<1>(std::move(state_));
    }

  private:
    std::variant<T, AppError> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    using value_type = void;

    Result() = default;
    Result(const AppError& error) : error_(error) {}
    Result(AppError&& error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const AppError& error() const& {
        assert(!ok());
        return *error_;
    }
    AppError&& error() && {
        assert(!ok());
        return std::move(*error_);
    }

  private:
    std::optional<AppError> error_;
};

using Status = Result<void>;

inline Status ok() {
    return {};
}

}  // namespace corvane::core

#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function. The temporary's name is unique per
// use (__COUNTER__, not __LINE__: a lambda inside the argument may hold another CV_TRY on the same line), so
// nested uses never shadow one another.
#define CV_TRY(expr) CV_TRY_IMPL(CORVANE_CONCAT(cv_try_result_, __COUNTER__), expr)
#define CV_TRY_IMPL(tmp, expr)                   \
    do {                                         \
        auto&& tmp = (expr);                     \
        if (!tmp) return std::move(tmp).error(); \
    } while (0)

// Declares or assigns `lhs` from the value of a Result, or returns its error.
#define CV_ASSIGN(lhs, expr) CV_ASSIGN_IMPL(CORVANE_CONCAT(cv_assign_result_, __COUNTER__), lhs, expr)
#define CV_ASSIGN_IMPL(tmp, lhs, expr)       \
    auto tmp = (expr);                       \
    if (!tmp) return std::move(tmp).error(); \
    lhs = std::move(tmp).value()
