// `a || b` on awaitables: the first to finish without an exception gives the result, the other
// is cancelled and waited for; both failing throws the first one's failure. As Asio's own
// operator, with the same result types (a void side is std::monostate, a variant on the left is
// widened), but the racing itself is compiled once: Asio's operator instantiates its parallel
// group for every pair of types, which was a sixth of the code of the daemon's largest object.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vq::aio {

namespace detail {

// Which side finished first without an exception: 0 or 1.
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> a,
                                         boost::asio::awaitable<void> b);

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A value travels through the racing coroutine's frame; a void side needs no slot.
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> a, std::optional<T>& slot) {
  slot.emplace(co_await std::move(a));
}

inline boost::asio::awaitable<void> keep_result(boost::asio::awaitable<void> a,
                                                std::optional<std::monostate>&) {
  return a;
}

template <class T, class U>
struct Joined {
  using type = std::variant<RaceValue<T>, RaceValue<U>>;
  static constexpr std::size_t left = 1;
  static type first(RaceValue<T>&& v) { return type(std::in_place_index<0>, std::move(v)); }
};

// A variant on the left (an earlier `||`) is widened, so that `a || b || c` is a variant of three.
template <class... T, class U>
struct Joined<std::variant<T...>, U> {
  using type = std::variant<T..., RaceValue<U>>;
  static constexpr std::size_t left = sizeof...(T);
  template <std::size_t I = 0>
  static type first(std::variant<T...>&& v) {
    if constexpr (I + 1 < sizeof...(T)) {
      if (v.index() != I) return first<I + 1>(std::move(v));
    }
    return type(std::in_place_index<I>, std::move(std::get<I>(v)));
  }
};

}  // namespace detail

namespace race_operators {

template <class T, class U>
boost::asio::awaitable<typename detail::Joined<T, U>::type> operator||(
    boost::asio::awaitable<T> t, boost::asio::awaitable<U> u) {
  using J = detail::Joined<T, U>;
  std::optional<detail::RaceValue<T>> r0;
  std::optional<detail::RaceValue<U>> r1;
  const std::size_t won = co_await detail::race(detail::keep_result(std::move(t), r0),
                                                detail::keep_result(std::move(u), r1));
  if (won == 0) {
    if constexpr (std::is_void_v<T>) r0.emplace();
    co_return J::first(std::move(*r0));
  }
  if constexpr (std::is_void_v<U>) r1.emplace();
  co_return typename J::type(std::in_place_index<J::left>, std::move(*r1));
}

// `&&` stays Asio's.
using boost::asio::experimental::awaitable_operators::operator&&;

}  // namespace race_operators

}  // namespace vq::aio
