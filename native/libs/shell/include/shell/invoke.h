#pragma once
// One call of a command from a page: its name, arguments, sender and answer channel, and the
// typed readers that take arguments out of the JSON object.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "shell/error.h"
#include "shell/types.h"
#include "shell/window.h"

namespace vk::shell {

class App;
class Invocation;

// The arguments of a call: a JSON object, or raw bytes from which no argument can be read.
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<Json, Bytes>;

// The answer of a call: a JSON value, or an error text that the page receives as its rejection.
using Answer = std::expected<Json, std::string>;

// The back end's side of one call's answer channel. `send` may be called on any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void send(const Answer& answer) = 0;
};

// A channel from the native side to one page, passed by the page as an argument value. Copies
// share one sequence counter; every message carries the next sequence number and the page
// delivers them in that order. Sending fails once the page (or its web view) is gone.
class Channel {
 public:
  Channel(std::weak_ptr<Webview> webview, std::uint32_t id, std::uint64_t page_generation);
  std::uint32_t id() const { return state_->id; }
  std::expected<void, Error> send(Json message) const;

  // The wire form of a channel argument: this prefix followed by the page's channel id.
  static constexpr std::string_view wire_prefix = "__CHANNEL__:";

 private:
  struct State {
    std::weak_ptr<Webview> webview;
    std::uint32_t id;
    std::uint64_t page_generation;
    std::atomic<std::uint64_t> next_sequence{0};
  };
  std::shared_ptr<State> state_;
};

// Describes a JSON value for the reasons of argument errors ("string \"42\"", "integer `5`").
std::string describe_json(const Json& value);
std::string type_mismatch(const Json& found, std::string_view expected);

// Reads one argument value into T; the error is the reason text of the argument error.
// Specialise it for the application's own argument types.
template <class T, class Enable = void>
struct ArgReader {
  static std::expected<T, std::string> read(const Json& value, const Invocation&) {
    try {
      return value.get<T>();
    } catch (const Json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
};

template <>
struct ArgReader<Json> {
  static std::expected<Json, std::string> read(const Json& value, const Invocation&) { return value; }
};

template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const Json& value, const Invocation&) {
    if (!value.is_boolean()) return std::unexpected(type_mismatch(value, "a boolean"));
    return value.get<bool>();
  }
};

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& value, const Invocation&) {
    if (!value.is_string()) return std::unexpected(type_mismatch(value, "a string"));
    return value.get<std::string>();
  }
};

// Integers come only from JSON numbers written without fraction or exponent, within range.
template <class T>
struct ArgReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string expected_text() {
    return fmt::format("{} {}-bit integer", std::is_signed_v<T> ? "a signed" : "an unsigned", sizeof(T) * 8);
  }
  static std::expected<T, std::string> read(const Json& value, const Invocation&) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json(value), expected_text()));
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json(value), expected_text()));
      return static_cast<T>(v);
    }
    return std::unexpected(type_mismatch(value, expected_text()));
  }
};

template <>
struct ArgReader<double> {
  static std::expected<double, std::string> read(const Json& value, const Invocation&) {
    if (!value.is_number()) return std::unexpected(type_mismatch(value, "a number"));
    return value.get<double>();
  }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& value, const Invocation& inv) {
    if (!value.is_array()) return std::unexpected(type_mismatch(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto v = ArgReader<T>::read(item, inv);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
};

template <>
struct ArgReader<Channel> {
  static std::expected<Channel, std::string> read(const Json& value, const Invocation& inv);
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

class Invocation {
 public:
  Invocation(std::string name, Payload payload, CallSite site, std::shared_ptr<App> app, std::shared_ptr<Window> window,
             std::shared_ptr<Webview> webview, std::shared_ptr<Reply> reply);
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;
  ~Invocation();

  // The command's name as its router knows it: the bare name, or for a plugin command the part
  // after "|".
  const std::string& name() const { return name_; }
  const CallSite& site() const { return site_; }
  const Payload& payload() const { return payload_; }

  App& app() const { return *app_; }
  const std::shared_ptr<App>& app_handle() const { return app_; }
  const std::shared_ptr<Window>& window() const { return window_; }
  const std::shared_ptr<Webview>& webview() const { return webview_; }

  // Reads the frontend argument `key`. A std::optional<T> takes a missing key or null as absent;
  // every other type requires its key. The error is the complete argument error text.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    if (std::holds_alternative<Bytes>(payload_)) return std::unexpected(bytes_payload_error(key));
    const Json& args = std::get<Json>(payload_);
    const Json* value = nullptr;
    if (args.is_object()) {
      if (auto it = args.find(key); it != args.end()) value = &*it;
    }
    if constexpr (is_optional<T>::value) {
      if (value == nullptr || value->is_null()) return T{};
      auto read = ArgReader<typename T::value_type>::read(*value, *this);
      if (!read) return std::unexpected(arg_error(key, read.error()));
      return T{std::move(*read)};
    } else {
      if (value == nullptr) return std::unexpected(missing_key_error(key));
      auto read = ArgReader<T>::read(*value, *this);
      if (!read) return std::unexpected(arg_error(key, read.error()));
      return std::move(*read);
    }
  }

  // Answers the call. Only the first answer counts; a call dropped without an answer is
  // rejected so that the page never waits forever.
  void answer(const Answer& answer);
  bool answered() const;

  std::string arg_error(std::string_view key, std::string_view reason) const;

 private:
  std::string missing_key_error(std::string_view key) const;
  std::string bytes_payload_error(std::string_view key) const;

  std::string name_;
  Payload payload_;
  CallSite site_;
  std::shared_ptr<App> app_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<Webview> webview_;
  std::shared_ptr<Reply> reply_;
  std::unique_ptr<std::atomic<bool>> answered_;
};

}  // namespace vk::shell
