#pragma once

// The disk monitor: once started, a task looks at the mounted disks every 3 s and, whenever the
// set of mounted disks differs from the one of its last rebuild, empties the endpoint table,
// enters every mounted USB disk under a new UUID and announces the table to the frontend with
// the event "available_disks" (UUID text to mount path). While the set stays the same, the
// table and its UUIDs stay as they are.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "macos-standin/mounted_disks.h"
#include "runtime/channel.h"
#include "runtime/time.h"
#include "shell/app.h"

namespace vk::io_plugin {

inline constexpr std::string_view kAvailableDisksEvent = "available_disks";

class EndpointMonitor {
 public:
  virtual ~EndpointMonitor() = default;
  virtual void start_monitor(const std::shared_ptr<shell::App>& app) = 0;
  virtual void stop_monitor() = 0;
};

class ExternalDiskMonitor final : public EndpointMonitor {
 public:
  // The disk list, and the clock of the ticks and of the disks' write limits (the real ones unless
  // a test gives others).
  ExternalDiskMonitor(std::shared_ptr<const macos_standin::DiskReader> disks, runtime::Clock& clock)
      : disks_(std::move(disks)), clock_(clock) {}

  // Starts a monitor task whose first tick comes at once; a running one ends at its next wait.
  void start_monitor(const std::shared_ptr<shell::App>& app) override;
  // Ends the running task, if any; the table keeps its endpoints.
  void stop_monitor() override;

  // A USB disk: removable, with the file system fat32, exfat, msdos or ntfs (any letter case).
  static bool is_usb_drive(const macos_standin::MountedDisk& disk);

 private:
  std::shared_ptr<const macos_standin::DiskReader> disks_;
  runtime::Clock& clock_;
  std::optional<runtime::BroadcastSender<std::monostate>> stop_sender_;
};

}  // namespace vk::io_plugin
