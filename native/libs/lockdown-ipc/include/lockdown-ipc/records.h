// The records the lockdown components exchange over IPC: an operation's execution result, and
// the installer requests with the application and update descriptions they carry.
//
// Their JSON form is the IPC's own: compact, keys in declaration order, 64-bit integers as JSON
// numbers, tagged variants externally tagged; readers skip unknown keys. ExecutionResult and the
// installer request fields use snake_case keys, AppInfo and the update records lower camel case.
//
// A text that is not UTF-8 cannot travel as it is. An execution result is a report for people: its
// texts go with replacement characters. The installer's records name programs, paths, versions and
// signatures, which a replaced character would change unseen: writing them fails instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lockdown-shared/errors.h"
#include "tracing/debug.h"

namespace vk::lockdown_ipc {

using lockdown_shared::ActionRequiredError;

// What became of an operation.
class ExecutionStatus {
 public:
  struct Started {
    friend bool operator==(Started, Started) = default;
  };
  struct Stopped {
    friend bool operator==(Stopped, Stopped) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct ActionRequired {
    ActionRequiredError error;
    friend bool operator==(const ActionRequired&, const ActionRequired&) = default;
  };
  using Variant = std::variant<Started, Stopped, Error, ActionRequired>;

  ExecutionStatus() = default;
  template <typename T>
  requires std::constructible_from<Variant, T> ExecutionStatus(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

  const Variant& value() const { return value_; }

  friend bool operator==(const ExecutionStatus&, const ExecutionStatus&) = default;

 private:
  Variant value_;
};

// The report on one operation: {"operation_id":12,"status":"Started"}.
struct ExecutionResult {
  std::int64_t operation_id = 0;
  ExecutionStatus status;

  std::string to_json() const;
  void write_json(json::Writer& writer) const;
  static std::expected<ExecutionResult, json::Error> from_json(std::string_view text);
  static std::expected<ExecutionResult, json::Error> read_json(json::Reader& reader);

  std::size_t hash() const;
  friend bool operator==(const ExecutionResult&, const ExecutionResult&) = default;
};

// An installed application.
struct AppInfo {
  std::string name;
  std::string version;
  std::string guid;
  std::string install_location;

  // Fails when a text is not UTF-8: "field `name` contains invalid UTF-8 characters".
  std::expected<std::string, std::string> to_json() const;
  static std::expected<AppInfo, json::Error> from_json(std::string_view text);
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// One available update. `notes` and `format` default to the empty text when their keys are
// missing; the publication date is read from "pubDate" or "pub_date" and written as "pubDate".
struct UpdateMeta {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
  std::string pub_date;
  std::string format;

  // Fails when a text is not UTF-8: "field `name` contains invalid UTF-8 characters".
  std::expected<std::string, std::string> to_json() const;
  static std::expected<UpdateMeta, json::Error> from_json(std::string_view text);
  friend bool operator==(const UpdateMeta&, const UpdateMeta&) = default;
};

// An update together with the token that authorises it. Debug forms show the token redacted.
struct AuthenticatedUpdateMeta {
  UpdateMeta update_meta;
  std::string token;

  // Fails when a text is not UTF-8: "field `name` contains invalid UTF-8 characters".
  std::expected<std::string, std::string> to_json() const;
  static std::expected<AuthenticatedUpdateMeta, json::Error> from_json(std::string_view text);
  friend bool operator==(const AuthenticatedUpdateMeta&, const AuthenticatedUpdateMeta&) = default;
};

// A request for the installer service.
class InstallerRequest {
 public:
  struct RunVornekal {
    friend bool operator==(RunVornekal, RunVornekal) = default;
  };
  struct GetAppInfo {
    friend bool operator==(GetAppInfo, GetAppInfo) = default;
  };
  struct CheckVersion {
    std::string channel;
    std::string target;
    std::optional<std::string> current_version;
    friend bool operator==(const CheckVersion&, const CheckVersion&) = default;
  };
  struct Download {
    AuthenticatedUpdateMeta update;
    friend bool operator==(const Download&, const Download&) = default;
  };
  struct Update {
    std::filesystem::path installer_path;
    AuthenticatedUpdateMeta update;
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct AutoUpdate {
    friend bool operator==(AutoUpdate, AutoUpdate) = default;
  };
  struct Uninstall {
    AppInfo app;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
  };
  using Variant = std::variant<RunVornekal, GetAppInfo, CheckVersion, Download, Update, AutoUpdate, Uninstall>;

  InstallerRequest() = default;
  template <typename T>
  requires std::constructible_from<Variant, T> InstallerRequest(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

  const Variant& value() const { return value_; }

  // Fails for an installer path that is not UTF-8, "path contains invalid UTF-8 characters", and
  // for any other text that is not, as AppInfo::to_json does.
  std::expected<std::string, std::string> to_json() const;
  std::expected<void, std::string> write_json(json::Writer& writer) const;
  static std::expected<InstallerRequest, json::Error> from_json(std::string_view text);

  friend bool operator==(const InstallerRequest&, const InstallerRequest&) = default;

 private:
  Variant value_;
};

// Debug forms, e.g. ExecutionResult { operation_id: 12, status: Error("failed") } and
// CheckVersion { channel: "stable", target: "macos-universal", current_version: None }.
void write_debug(tracing::DebugWriter& w, const ExecutionStatus& status);
void write_debug(tracing::DebugWriter& w, const ExecutionResult& result);
void write_debug(tracing::DebugWriter& w, const AppInfo& app);
void write_debug(tracing::DebugWriter& w, const UpdateMeta& update);
void write_debug(tracing::DebugWriter& w, const AuthenticatedUpdateMeta& update);
void write_debug(tracing::DebugWriter& w, const InstallerRequest& request);

}  // namespace vk::lockdown_ipc

template <>
struct std::hash<vk::lockdown_ipc::ExecutionResult> {
  std::size_t operator()(const vk::lockdown_ipc::ExecutionResult& result) const { return result.hash(); }
};
