// The strict JSON reader over any bytes. A document it accepts is walked value by value and
// written back compactly; that text must read again to the same text, every decoded string must
// be UTF-8, skipping the document must give the same outcome as walking it, and nlohmann's parser
// (an independent reader of the same grammar) must accept it too. A refused document must carry
// a position inside the text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "json/reader.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace {

using vk::fuzz::check;
using vk::json::Error;
using vk::json::Kind;
using vk::json::Reader;
using vk::json::Writer;

std::expected<void, Error> copy_value(Reader& reader, Writer& writer);

std::expected<void, Error> copy_string(std::expected<std::string_view, Error> text, Writer& writer) {
  if (!text) return std::unexpected(text.error());
  check(vk::json::valid_utf8(*text), "a decoded string is UTF-8");
  writer.string(*text);
  return {};
}

std::expected<void, Error> copy_value(Reader& reader, Writer& writer) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null: {
      auto read = reader.read_null();
      if (read) writer.null();
      return read;
    }
    case Kind::Bool: {
      const auto value = reader.read_bool();
      if (!value) return std::unexpected(value.error());
      writer.boolean(*value);
      return {};
    }
    case Kind::Number: {
      const auto number = reader.read_number();
      if (!number) return std::unexpected(number.error());
      if (number->integral) {
        writer.raw((number->negative ? "-" : "") + std::to_string(number->magnitude));
      } else {
        writer.float64(number->value);
      }
      return {};
    }
    case Kind::String: return copy_string(reader.read_string(), writer);
    case Kind::Array: {
      if (auto begun = reader.begin_array(); !begun) return begun;
      writer.begin_array();
      for (;;) {
        const auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto element = copy_value(reader, writer); !element) return element;
      }
      writer.end_array();
      return {};
    }
    case Kind::Object: {
      if (auto begun = reader.begin_object(); !begun) return begun;
      writer.begin_object();
      for (;;) {
        const auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        check(vk::json::valid_utf8(**key), "a decoded key is UTF-8");
        writer.key(**key);
        if (auto value = copy_value(reader, writer); !value) return value;
      }
      writer.end_object();
      return {};
    }
  }
  return {};
}

// The compact text of the whole document, or the reader's error.
std::expected<std::string, Error> compact(std::string_view text) {
  std::string out;
  Writer writer(out);
  return vk::json::read_document(text, [&](Reader& reader) -> std::expected<std::string, Error> {
    if (auto copied = copy_value(reader, writer); !copied) return std::unexpected(copied.error());
    return out;
  });
}

std::expected<void, Error> skip(std::string_view text) {
  return vk::json::read_document(text, [](Reader& reader) { return reader.skip_value(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::text_of(data, size);
  const auto walked = compact(text);
  const auto skipped = skip(text);
  check(walked.has_value() == skipped.has_value(), "walking and skipping agree on acceptance");
  const bool nlohmann_accepts = nlohmann::json::accept(text);
  if (walked) {
    check(nlohmann_accepts, "nlohmann accepts what the reader accepts");
    const auto again = compact(*walked);
    check(again.has_value(), "the compact text reads again");
    check(*again == *walked, "the compact text is stable");
    return 0;
  }
  const Error& error = walked.error();
  check(error == skipped.error(), "walking and skipping fail with the same error");
  check(error.line >= 1 && error.column <= text.size(), "an error's position lies inside the text");
  // nlohmann has no nesting limit, reads any number as a double, skips a byte-order mark and
  // takes a zero byte for the end of the text.
  if (nlohmann_accepts && text.find('\0') == std::string_view::npos) {
    check(error.message == vk::json::syntax::kRecursionLimitExceeded ||
              error.message == vk::json::syntax::kNumberOutOfRange || text.starts_with("\xEF\xBB\xBF"),
          "the reader refuses only what nlohmann also refuses, beyond nesting and range");
  }
  return 0;
}
