/*
 * Sorts failures from the system, from asio and from this library into kinds, and renders them as
 * messages and debug forms. An IoError carries an OS code, a text of its own or just a kind; an
 * IpcError wraps an IoError or holds a text. Names and descriptions come from two tables indexed
 * by enum value, which the message and debug functions share.
 */
#include "lockdown-ipc/error.h"

#include <array>
#include <utility>

#include <asio/error.hpp>
#include <fmt/format.h>

namespace vk::lockdown_ipc {
namespace {

struct KindInfo {
  IoErrorKind kind;
  const char* name;
  const char* description;
};

// Indexed by the enum's value, so the entries must stand in the order in which IoErrorKind
// declares its kinds. A kind added or moved there needs the same change here, or lookups return a
// neighbour's name.
constexpr std::array kKinds{
    KindInfo{IoErrorKind::NotFound, "NotFound", "entity not found"},
    KindInfo{IoErrorKind::PermissionDenied, "PermissionDenied", "permission denied"},
    KindInfo{IoErrorKind::ConnectionRefused, "ConnectionRefused", "connection refused"},
    KindInfo{IoErrorKind::ConnectionReset, "ConnectionReset", "connection reset"},
    KindInfo{IoErrorKind::ConnectionAborted, "ConnectionAborted", "connection aborted"},
    KindInfo{IoErrorKind::NotConnected, "NotConnected", "not connected"},
    KindInfo{IoErrorKind::AddrInUse, "AddrInUse", "address in use"},
    KindInfo{IoErrorKind::BrokenPipe, "BrokenPipe", "broken pipe"},
    KindInfo{IoErrorKind::AlreadyExists, "AlreadyExists", "entity already exists"},
    KindInfo{IoErrorKind::WouldBlock, "WouldBlock", "operation would block"},
    KindInfo{IoErrorKind::InvalidInput, "InvalidInput", "invalid input parameter"},
    KindInfo{IoErrorKind::TimedOut, "TimedOut", "timed out"},
    KindInfo{IoErrorKind::WriteZero, "WriteZero", "write zero"},
    KindInfo{IoErrorKind::Interrupted, "Interrupted", "operation interrupted"},
    KindInfo{IoErrorKind::UnexpectedEof, "UnexpectedEof", "unexpected end of file"},
    KindInfo{IoErrorKind::Other, "Other", "other error"},
};

const KindInfo& info(IoErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// System error conditions and the kind each stands for; a code matching none is Other.
const std::array<std::pair<std::errc, IoErrorKind>, 15> kConditions{{
    {std::errc::no_such_file_or_directory, IoErrorKind::NotFound},
    {std::errc::permission_denied, IoErrorKind::PermissionDenied},
    {std::errc::operation_not_permitted, IoErrorKind::PermissionDenied},
    {std::errc::connection_refused, IoErrorKind::ConnectionRefused},
    {std::errc::connection_reset, IoErrorKind::ConnectionReset},
    {std::errc::connection_aborted, IoErrorKind::ConnectionAborted},
    {std::errc::not_connected, IoErrorKind::NotConnected},
    {std::errc::address_in_use, IoErrorKind::AddrInUse},
    {std::errc::broken_pipe, IoErrorKind::BrokenPipe},
    {std::errc::file_exists, IoErrorKind::AlreadyExists},
    {std::errc::operation_would_block, IoErrorKind::WouldBlock},
    {std::errc::resource_unavailable_try_again, IoErrorKind::WouldBlock},
    {std::errc::invalid_argument, IoErrorKind::InvalidInput},
    {std::errc::timed_out, IoErrorKind::TimedOut},
    {std::errc::interrupted, IoErrorKind::Interrupted},
}};

// Comparing with a std::errc goes through the category's own mapping, so the table needs no raw
// numbers. On Linux, code 2 equals no_such_file_or_directory and gives NotFound. The first match
// wins.
IoErrorKind kind_of_os_code(int code) {
  const std::error_code error(code, std::system_category());
  for (const auto& [condition, kind] : kConditions) {
    if (error == condition) return kind;
  }
  return IoErrorKind::Other;
}

struct VariantInfo {
  const char* name;
  const char* prefix;
};

// In the order of IpcError::Kind, which indexes it. ShutDown's prefix is its whole message and so
// has no trailing colon.
constexpr std::array kVariants{
    VariantInfo{"Io", "IO error: "},
    VariantInfo{"Serialization", "Serialization error: "},
    VariantInfo{"Deserialization", "Deserialization error: "},
    VariantInfo{"SecurityDescriptor", "Invalid security descriptor: "},
    VariantInfo{"ShutDown", "Server already shut down"},
    VariantInfo{"Connection", "Connection error: "},
    VariantInfo{"RequestHandling", "Request handling error: "},
    VariantInfo{"SecurityViolation", "Security violation: "},
};

const VariantInfo& info(IpcError::Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

// The code Windows gives a pipe with no process at its other end. No call here returns it, but a
// peer's error carrying it still means the connection is gone.
constexpr int kPipeNotConnected = 233;

}  // namespace

// No text is stored: message() and the debug form look it up from the code.
IoError IoError::from_os(int code) { return IoError(code, kind_of_os_code(code), {}); }

IoError IoError::from_kind(IoErrorKind kind, std::string message) {
  return IoError(std::nullopt, kind, std::move(message));
}

IoError IoError::early_eof() { return from_kind(IoErrorKind::UnexpectedEof, "early eof"); }

// Generic codes are errno values, so they are treated like system ones and keep their number. End
// of file belongs to another asio category and is therefore tested apart; anything else keeps only
// its text, under Other.
IoError IoError::from_code(std::error_code code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category() ||
      code.category() == asio::system_category()) {
    return from_os(code.value());
  }
  if (code == asio::error::eof) return early_eof();
  return from_kind(IoErrorKind::Other, code.message());
}

std::string IoError::message() const {
  // The code takes precedence over a custom text, and that over the kind's description. Code 2 on
  // Linux reads "No such file or directory (os error 2)".
  if (os_code_) return fmt::format("{} (os error {})", std::system_category().message(*os_code_), *os_code_);
  if (!custom_.empty()) return custom_;
  return info(kind_).description;
}

std::string IpcError::message() const {
  const VariantInfo& variant = info(kind_);
  switch (kind_) {
    case Kind::Io: return variant.prefix + io_->message();
    case Kind::ShutDown: return variant.prefix;
    default: return variant.prefix + text_;
  }
}

// An end of stream counts as a lost connection, because from_code turns asio's eof into
// UnexpectedEof. Other I/O kinds, such as ConnectionRefused or TimedOut, do not.
bool IpcError::is_connection_error() const {
  if (kind_ == Kind::Connection) return true;
  if (kind_ != Kind::Io) return false;
  // Compared by number, as no kind stands for this code alone. An error without an OS code
  // compares unequal.
  if (io_->os_code() == kPipeNotConnected) return true;
  switch (io_->kind()) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::UnexpectedEof: return true;
    default: return false;
  }
}

void write_debug(tracing::DebugWriter& w, IoErrorKind kind) { w.raw(info(kind).name); }

// Takes the same three cases in the same order as message(), so both forms describe an error from
// the same source.
void write_debug(tracing::DebugWriter& w, const IoError& error) {
  if (const auto code = error.os_code()) {
    w.debug_struct("Os")
        .field("code", *code)
        .field("kind", error.kind())
        .field("message", std::system_category().message(*code))
        .finish();
  } else if (!error.custom_.empty()) {
    w.debug_struct("Custom").field("kind", error.kind()).field("error", error.custom_).finish();
  } else {
    w.debug_tuple("Kind").field(error.kind()).finish();
  }
}

void write_debug(tracing::DebugWriter& w, const IpcError& error) {
  auto variant = w.debug_tuple(info(error.kind()).name);
  if (const IoError* io = error.cause()) {
    variant.field(*io);
  } else if (error.kind() != IpcError::Kind::ShutDown) {
    variant.field(error.text());
  }
  variant.finish();
}

}  // namespace vk::lockdown_ipc
