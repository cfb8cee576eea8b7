#pragma once
// The application's managed state: the services that commands and background services of
// different subsystems share. Registered once with the shell before any plugin's setup; never
// replaced. At the application's end `run` empties the web-view slot before it releases the log's
// writers, so that the children's rate limits log what they hold back.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "grpc-client/network_manager.h"
#include "runtime/channel.h"
#include "runtime/sync.h"
#include "service/logger/logger_service.h"
#include "service/updater/updater_service.h"
#include "service/webview/webview_service.h"
#include "tracing/writer.h"

namespace vk::app {

// The guards that keep the logger's non-blocking writers alive; releasing one flushes and ends
// its writer.
struct LogGuardList {
  runtime::AsyncRwLock lock;
  std::vector<tracing::WriterGuard> guards;
};

struct AppState {
  explicit AppState(grpc_client::ManagerHandle manager) : network_manager(std::move(manager)) {}

  // The process-wide network manager: the very handle that static_manager() returns.
  const grpc_client::ManagerHandle network_manager;

  // True once the main web view has finished its first page load; the start-up work that would
  // compete with that load (the permission probes, the ping and its diagnostics) waits for it.
  runtime::WatchSender<bool> main_page_loaded = runtime::watch(false).first;

  // Filled by WebviewService::init.
  std::mutex webview_mutex;
  std::optional<service::WebviewService> webview_service;
  // The children's copy rule, which the plugin permission check reads without the slot's mutex.
  const std::shared_ptr<service::CopyPermissions> webview_copy = std::make_shared<service::CopyPermissions>();

  // Filled by LoggerService::init before it creates any writer; emptied by drop_guards.
  runtime::AsyncMutex log_guards_mutex;
  std::optional<std::shared_ptr<LogGuardList>> log_guards;

  // Filled by the task that UpdaterService::init starts.
  runtime::AsyncMutex updater_mutex;
  std::optional<service::UpdaterService> updater_service;
};

}  // namespace vk::app
