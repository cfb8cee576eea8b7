#pragma once
// A table of commands by exact name, each synchronous (run in the dispatch on the main thread)
// or asynchronous (run as a task on the shell's runtime, answered when it ends). A command's
// frontend arguments are read by key, in parameter order, into the handler's parameter types;
// the first argument that cannot be read rejects the call before the body runs.
//
//   CommandTable table;
//   table.sync("refresh", {"label"}, [](Invocation& inv, std::string label) -> Answer {...});
//   table.async("check", {"examId"}, [](Invocation& inv, std::int64_t id) -> asio::awaitable<bool> {...});
//
// Handlers may return void (answered as null), a JSON-convertible value, `Answer`, or
// std::expected<T, E> whose error is a text or has `message()`.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/app.h"
#include "shell/invoke.h"

namespace vk::shell {

namespace detail {

template <class F>
struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (C::*)(A...) const> {};

template <class T>
struct awaitable_value;
template <class T>
struct awaitable_value<asio::awaitable<T>> {
  using type = T;
};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class E>
std::string error_text(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return std::string(error);
  } else if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else {
    return fmt::format("{}", error);
  }
}

template <class R>
Answer to_answer(R&& result) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Answer>) {
    return std::forward<R>(result);
  } else if constexpr (is_expected<T>::value) {
    if (!result) return std::unexpected(error_text(result.error()));
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Json(nullptr);
    } else {
      return to_answer(std::move(*result));
    }
  } else {
    return Json(std::forward<R>(result));
  }
}

// Reads the arguments in parameter order; the first failure is the answer.
template <class Tuple, std::size_t... I>
std::expected<Tuple, std::string> gather(const Invocation& inv, const std::vector<std::string>& keys,
                                         std::index_sequence<I...>) {
  std::optional<std::string> failure;
  std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> values;
  auto read_one = [&]<std::size_t J>() {
    if (failure) return;
    auto value = inv.arg<std::tuple_element_t<J, Tuple>>(keys[J]);
    if (value) {
      std::get<J>(values).emplace(std::move(*value));
    } else {
      failure = std::move(value.error());
    }
  };
  (read_one.template operator()<I>(), ...);
  (void)read_one;
  if (failure) return std::unexpected(std::move(*failure));
  return Tuple{std::move(*std::get<I>(values))...};
}

template <class Tuple>
struct drop_first;
template <class First, class... Rest>
struct drop_first<std::tuple<First, Rest...>> {
  using type = std::tuple<Rest...>;
};

[[noreturn]] void wrong_key_count(const std::string& command);

}  // namespace detail

class CommandTable {
 public:
  template <class F>
  CommandTable& sync(std::string name, std::initializer_list<const char*> keys, F fn) {
    using Traits = detail::callable_traits<F>;
    using Args = typename detail::drop_first<typename Traits::args>::type;
    auto key_list = checked_keys<Args>(name, keys);
    auto body = std::make_shared<F>(std::move(fn));
    entries_[std::move(name)] = [body, key_list](Invocation& inv) {
      auto args = detail::gather<Args>(inv, key_list, std::make_index_sequence<std::tuple_size_v<Args>>{});
      if (!args) return inv.answer(std::unexpected(args.error()));
      auto call = [&](auto&... a) { return (*body)(inv, std::move(a)...); };
      if constexpr (std::is_void_v<typename Traits::result>) {
        std::apply(call, *args);
        inv.answer(Json(nullptr));
      } else {
        inv.answer(detail::to_answer(std::apply(call, *args)));
      }
    };
    return *this;
  }

  template <class F>
  CommandTable& sync(std::string name, F fn) {
    return sync(std::move(name), {}, std::move(fn));
  }

  template <class F>
  CommandTable& async(std::string name, std::initializer_list<const char*> keys, F fn) {
    using Traits = detail::callable_traits<F>;
    using Args = typename detail::drop_first<typename Traits::args>::type;
    using Result = typename detail::awaitable_value<typename Traits::result>::type;
    auto key_list = checked_keys<Args>(name, keys);
    auto body = std::make_shared<F>(std::move(fn));
    entries_[std::move(name)] = [body, key_list](Invocation& inv) {
      App& app = inv.app();
      app.spawn([](std::shared_ptr<F> body, std::vector<std::string> keys, Invocation inv) -> asio::awaitable<void> {
        auto args = detail::gather<Args>(inv, keys, std::make_index_sequence<std::tuple_size_v<Args>>{});
        if (!args) {
          inv.answer(std::unexpected(args.error()));
          co_return;
        }
        auto call = [&](auto&... a) { return (*body)(inv, std::move(a)...); };
        if constexpr (std::is_void_v<Result>) {
          co_await std::apply(call, *args);
          inv.answer(Json(nullptr));
        } else {
          inv.answer(detail::to_answer(co_await std::apply(call, *args)));
        }
      }(body, key_list, std::move(inv)));
    };
    return *this;
  }

  template <class F>
  CommandTable& async(std::string name, F fn) {
    return async(std::move(name), {}, std::move(fn));
  }

  // Dispatches one call: false when the name is not in the table (the call is left untouched).
  bool operator()(Invocation& inv) const;
  bool contains(const std::string& name) const { return entries_.contains(name); }

 private:
  template <class Args>
  static std::vector<std::string> checked_keys(const std::string& name, std::initializer_list<const char*> keys) {
    if (keys.size() != std::tuple_size_v<Args>) detail::wrong_key_count(name);
    return {keys.begin(), keys.end()};
  }

  std::map<std::string, std::function<void(Invocation&)>, std::less<>> entries_;
};

}  // namespace vk::shell
