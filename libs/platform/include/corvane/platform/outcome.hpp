// A value or the platform's own account of why not. The folder services answer in plain values
// and texts; each caller turns a failure into its own error.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace corvane::platform {

template <class T, class E>
class [[nodiscard]] Outcome {
  public:
    static Outcome success(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
    static Outcome failure(E error) { return Outcome(std::in_place_index<1>, std::move(error)); }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const {
        assert(ok());
        return std::get<0>(state_);
    }
    const E& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

  private:
    template <size_t I, class V>
    Outcome(std::in_place_index_t<I> index, V&& v) : state_(index, std::forward<V>(v)) {}

    std::variant<T, E> state_;
};

}  // namespace corvane::platform
