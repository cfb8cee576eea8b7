// The answer to every IPC request: Success or Error, each with an optional text. On the wire
// "Success:" or "Error:" followed by the text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lockdown-ipc/error.h"

namespace vk::lockdown_ipc {

struct IpcReply {
  enum class Kind { Success, Error };

  Kind kind = Kind::Success;
  // An empty text and no text are the same on the wire; decoding yields no text for both.
  std::optional<std::string> text;

  static IpcReply success(std::optional<std::string> text = std::nullopt) { return {Kind::Success, std::move(text)}; }
  static IpcReply error(std::optional<std::string> text = std::nullopt) { return {Kind::Error, std::move(text)}; }

  bool is_success() const { return kind == Kind::Success; }

  // "Success:" or "Error:" followed by the text unchanged; never fails.
  std::string serialize() const;
  // The first part of the serialized form, "Success:" or "Error:"; the text follows it.
  std::string_view header() const;
  // Fails with Deserialization: the UTF-8 checker's message for bytes that are not UTF-8, else
  // "Invalid IPC request format" for a text that begins neither "Success:" nor "Error:".
  static std::expected<IpcReply, IpcError> deserialize(std::string_view bytes);

  friend bool operator==(const IpcReply&, const IpcReply&) = default;
};

}  // namespace vk::lockdown_ipc
