// The single error type of the local IPC, and the I/O error it wraps.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "tracing/debug.h"

namespace vk::lockdown_ipc {

// What an I/O error means, independent of the operating system's numbering. Codes from the
// system are sorted into these kinds by error condition.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Other,
};

// An I/O error: either an operating-system error code (its kind derived from the code) or an
// error made inside the program from a kind and an optional message.
class IoError {
 public:
  static IoError from_os(int code);
  static IoError from_kind(IoErrorKind kind, std::string message = {});
  // Converts an error code from the system or from Asio; Asio's end of stream becomes the
  // unexpected-end-of-file error "early eof".
  static IoError from_code(std::error_code code);
  static IoError early_eof();

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  // The display text: the system's description and " (os error N)" for a system code, else the
  // message it was made with, else the kind's description.
  std::string message() const;

  friend bool operator==(const IoError&, const IoError&) = default;
  friend void write_debug(tracing::DebugWriter& w, const IoError& error);

 private:
  IoError(std::optional<int> code, IoErrorKind kind, std::string message)
      : os_code_(code), kind_(kind), custom_(std::move(message)) {}

  std::optional<int> os_code_;
  IoErrorKind kind_;
  std::string custom_;
};

class IpcError {
 public:
  enum class Kind {
    Io,
    Serialization,
    Deserialization,
    SecurityDescriptor,
    ShutDown,
    Connection,
    RequestHandling,
    SecurityViolation,
  };

  IpcError(IoError io) : kind_(Kind::Io), io_(std::move(io)) {}  // NOLINT: every I/O error converts
  static IpcError io(IoError error) { return IpcError(std::move(error)); }
  static IpcError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static IpcError deserialization(std::string text) { return {Kind::Deserialization, std::move(text)}; }
  static IpcError security_descriptor(std::string text) { return {Kind::SecurityDescriptor, std::move(text)}; }
  static IpcError shut_down() { return {Kind::ShutDown, {}}; }
  static IpcError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static IpcError request_handling(std::string text) { return {Kind::RequestHandling, std::move(text)}; }
  static IpcError security_violation(std::string text) { return {Kind::SecurityViolation, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text payload; empty for Io and ShutDown.
  const std::string& text() const { return text_; }
  // The underlying cause: the I/O error of the Io variant, nothing for the others.
  const IoError* cause() const { return io_ ? &*io_ : nullptr; }

  // The display text, e.g. "Connection error: Read timeout".
  std::string message() const;
  // True when the connection itself is broken or unusable, so that a new connection may succeed:
  // every Connection error, and an I/O error of the kind connection reset, broken pipe or
  // unexpected end of file, or one carrying the system code 233 (a pipe without a peer).
  bool is_connection_error() const;

  friend bool operator==(const IpcError&, const IpcError&) = default;

 private:
  IpcError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
};

// Debug forms for logs: IoErrorKind as its name; IoError structured as Os { code, kind, message },
// Custom { kind, error } or Kind(kind); IpcError as its variant with the payload in parentheses,
// e.g. Deserialization("Request too large") or ShutDown.
void write_debug(tracing::DebugWriter& w, IoErrorKind kind);
void write_debug(tracing::DebugWriter& w, const IoError& error);
void write_debug(tracing::DebugWriter& w, const IpcError& error);

}  // namespace vk::lockdown_ipc
