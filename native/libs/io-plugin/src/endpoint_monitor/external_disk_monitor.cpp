#include "io-plugin/endpoint_monitor/external_disk_monitor.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "io-plugin/endpoint/external_disk.h"
#include "io-plugin/state.h"
#include "json/utf8.h"
#include "runtime/every.h"

namespace vk::io_plugin {
namespace {

constexpr std::chrono::seconds kTickPeriod{3};

using MountPoints = std::set<std::string>;

// One tick: when the set of mounted disks differs from the one of the last rebuild, rebuilds
// the endpoint table under new UUIDs and announces it.
asio::awaitable<void> monitor_disks(shell::App& app, const std::shared_ptr<const macos_standin::DiskReader>& reader,
                                    runtime::Clock& clock, std::optional<MountPoints>& last_rebuild) {
  const auto disks = reader->list();
  MountPoints mounted;
  for (const auto& disk : disks) mounted.insert(disk.mount_point);
  if (last_rebuild && *last_rebuild == mounted) co_return;

  auto state = app.try_state<IOState>();
  if (!state) co_return;
  {
    // One hold for the whole rebuild, so that a command never finds the table half built.
    auto table = co_await state->endpoint_factory_lock.write();
    state->endpoint_factory.clear();
    for (const auto& disk : disks) {
      if (!ExternalDiskMonitor::is_usb_drive(disk) || !json::valid_utf8(disk.mount_point)) continue;
      state->endpoint_factory.add_endpoint(
          std::make_shared<ExternalDisk>(Uuid::random_v4(), disk.mount_point, reader, clock));
    }
  }
  std::unordered_map<std::string, std::string> info;
  {
    auto table = co_await state->endpoint_factory_lock.read();
    info = state->endpoint_factory.get_all_info();
  }
  (void)app.emit(kAvailableDisksEvent, shell::Json(info));
  last_rebuild = std::move(mounted);
}

// Ticks every 3 s (the first at once) until a stop message arrives or its channel closes. It
// holds the application only weakly, and ends once the application is gone.
asio::awaitable<void> monitor_task(std::weak_ptr<shell::App> app, runtime::BroadcastReceiver<std::monostate> stop,
                                   std::shared_ptr<const macos_standin::DiskReader> reader, runtime::Clock& clock) {
  std::optional<MountPoints> last_rebuild;
  auto tick = [&]() -> asio::awaitable<bool> {
    const auto owner = app.lock();
    if (!owner) co_return false;
    co_await monitor_disks(*owner, reader, clock, last_rebuild);
    co_return true;
  };
  co_await runtime::every(kTickPeriod, clock, std::move(stop), tick);
}

}  // namespace

bool ExternalDiskMonitor::is_usb_drive(const macos_standin::MountedDisk& disk) {
  if (!json::valid_utf8(disk.file_system)) return false;
  std::string name = disk.file_system;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool listed = name == "fat32" || name == "exfat" || name == "msdos" || name == "ntfs";
  return listed && disk.removable;
}

void ExternalDiskMonitor::start_monitor(const std::shared_ptr<shell::App>& app) {
  auto sender = runtime::broadcast<std::monostate>(1);
  auto receiver = sender.subscribe();
  // Replacing the only sender of the running task's channel closes it, which ends that task.
  stop_sender_ = std::move(sender);
  app->spawn(monitor_task(app, std::move(receiver), disks_, clock_));
}

void ExternalDiskMonitor::stop_monitor() {
  if (!stop_sender_) return;
  (void)stop_sender_->send(std::monostate{});
  stop_sender_.reset();
}

}  // namespace vk::io_plugin
