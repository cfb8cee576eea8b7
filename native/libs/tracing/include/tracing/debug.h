#pragma once
// Debug text forms of records, as every log event and span shows them:
//   Type { a: 1, b: "x" }     a struct: fields in declaration order
//   Name(payload)             a variant with a payload; a bare Name without one
//   [1, 2]  {"k": 1}          lists and maps
//   Some(1)  None             optional values
// Texts are quoted with the escapes \" \\ \n \r \t \0 and \u{..} for other control characters.
//
// A type gets a debug form by declaring, in its own namespace,
//   void write_debug(vk::tracing::DebugWriter& w, const Type& value);
// and building it with w.debug_struct / debug_tuple / debug_list / debug_map or w.raw.

#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vk::tracing {

// Appends `text` in double quotes with escapes.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Appends a float as a debug form: the shortest text that reads back as the same value, always
// with a fraction or an exponent (1.0, 0.1, 1e20, 1.5e-7), or NaN, inf, -inf.
void append_float(std::string& out, double value);

class DebugWriter;

// Whether `write_debug(DebugWriter&, const T&)` is found for T.
template <class T>
concept HasWriteDebug = requires(DebugWriter& w, const T& value) {
  write_debug(w, value);
};

class DebugStruct;
class DebugTuple;
class DebugList;
class DebugMap;

// Writes debug forms into a caller's string.
class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  std::string& out() { return out_; }
  DebugWriter& raw(std::string_view text) {
    out_ += text;
    return *this;
  }

  // Writes the debug form of any supported value.
  template <class T>
  DebugWriter& write(const T& value);

  DebugStruct debug_struct(std::string_view type_name);
  DebugTuple debug_tuple(std::string_view name);
  DebugList debug_list();
  DebugMap debug_map();

 private:
  std::string& out_;
};

namespace detail {
// The state the builders share: where they write and whether an item was written yet.
class DebugBuilder {
 protected:
  explicit DebugBuilder(DebugWriter& writer) : writer_(writer) {}
  // Writes `first` before the first item and `next` before every later one.
  DebugWriter& item(std::string_view first, std::string_view next) {
    writer_.raw(any_ ? next : first);
    any_ = true;
    return writer_;
  }

  DebugWriter& writer_;
  bool any_ = false;
};
}  // namespace detail

// `Name { a: 1, b: "x" }`; `Name` when no field is written.
class DebugStruct : detail::DebugBuilder {
 public:
  DebugStruct(DebugWriter& writer, std::string_view type_name) : DebugBuilder(writer) { writer_.raw(type_name); }
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    item(" { ", ", ").raw(name).raw(": ").write(value);
    return *this;
  }
  void finish() {
    if (any_) writer_.raw(" }");
  }
};

// `Name(a, b)`; `Name` when no field is written.
class DebugTuple : detail::DebugBuilder {
 public:
  DebugTuple(DebugWriter& writer, std::string_view name) : DebugBuilder(writer) { writer_.raw(name); }
  template <class T>
  DebugTuple& field(const T& value) {
    item("(", ", ").write(value);
    return *this;
  }
  void finish() {
    if (any_) writer_.raw(")");
  }
};

// `[a, b]`.
class DebugList : detail::DebugBuilder {
 public:
  explicit DebugList(DebugWriter& writer) : DebugBuilder(writer) { writer_.raw("["); }
  template <class T>
  DebugList& entry(const T& value) {
    item("", ", ").write(value);
    return *this;
  }
  void finish() { writer_.raw("]"); }
};

// `{k: v, k: v}`.
class DebugMap : detail::DebugBuilder {
 public:
  explicit DebugMap(DebugWriter& writer) : DebugBuilder(writer) { writer_.raw("{"); }
  template <class K, class V>
  DebugMap& entry(const K& key, const V& value) {
    item("", ", ").write(key).raw(": ").write(value);
    return *this;
  }
  void finish() { writer_.raw("}"); }
};

inline DebugStruct DebugWriter::debug_struct(std::string_view type_name) { return DebugStruct(*this, type_name); }
inline DebugTuple DebugWriter::debug_tuple(std::string_view name) { return DebugTuple(*this, name); }
inline DebugList DebugWriter::debug_list() { return DebugList(*this); }
inline DebugMap DebugWriter::debug_map() { return DebugMap(*this); }

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
concept MapLike = std::ranges::input_range<T> && requires {
  typename T::mapped_type;
};
}  // namespace detail

template <class T>
DebugWriter& DebugWriter::write(const T& value) {
  if constexpr (HasWriteDebug<T>) {
    write_debug(*this, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out_ += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out_ += std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    append_float(out_, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_quoted(out_, std::string_view(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      debug_tuple("Some").field(*value).finish();
    } else {
      out_ += "None";
    }
  } else if constexpr (detail::MapLike<T>) {
    auto map = debug_map();
    for (const auto& [key, item] : value) map.entry(key, item);
    map.finish();
  } else if constexpr (std::ranges::input_range<T>) {
    auto list = debug_list();
    for (const auto& item : value) list.entry(item);
    list.finish();
  } else {
    static_assert(HasWriteDebug<T>, "declare write_debug(vk::tracing::DebugWriter&, const T&)");
  }
  return *this;
}

// The debug form of `value` as a new string.
template <class T>
std::string debug_string(const T& value) {
  std::string out;
  DebugWriter(out).write(value);
  return out;
}

}  // namespace vk::tracing
