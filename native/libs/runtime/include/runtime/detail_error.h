// The error template of enums whose variants carry at most one text, their detail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tracing/debug.h"

namespace vk::runtime {

// One variant of an error enum whose variants carry at most one text, its detail: the variant's
// name, its message ("{}" standing for the detail) and whether it carries a detail.
struct DetailVariant {
  std::string_view name;
  std::string_view message;
  bool has_detail = true;
};

std::string detail_message(const DetailVariant& variant, const std::string& detail);
void write_detail_debug(tracing::DebugWriter& w, const DetailVariant& variant, const std::string& detail);

// An error of such an enum. `Catalogue` names the variants in `Kind` and describes them, in the
// same order, in `variants`.
template <class Catalogue>
class DetailError {
 public:
  using Kind = typename Catalogue::Kind;

  // A variant without detail drops the text it is given.
  DetailError(Kind kind, std::string detail = {})  // NOLINT: a bare kind converts
      : kind_(kind), detail_(variant().has_detail ? std::move(detail) : std::string()) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The variant's message with the detail in place of "{}".
  std::string message() const { return detail_message(variant(), detail_); }

  friend bool operator==(const DetailError&, const DetailError&) = default;
  // The name alone, or the name with the quoted detail in parentheses: KeyNotFound("f13").
  friend void write_debug(tracing::DebugWriter& w, const DetailError& error) {
    write_detail_debug(w, error.variant(), error.detail_);
  }

 private:
  const DetailVariant& variant() const { return Catalogue::variants[static_cast<std::size_t>(kind_)]; }

  Kind kind_;
  std::string detail_;
};

}  // namespace vk::runtime
