#pragma once

// The disk plugin's managed state: the endpoint table and the disk monitor, each behind its own
// asynchronous reader/writer lock. Lock order: the table before an endpoint's work; the monitor
// lock is taken alone.

#include <memory>

#include "io-plugin/endpoint/factory.h"
#include "io-plugin/endpoint_monitor/external_disk_monitor.h"
#include "runtime/sync.h"

namespace vk::io_plugin {

struct IOState {
  IOState(std::shared_ptr<const macos_standin::DiskReader> disks, runtime::Clock& clock)
      : endpoint_monitor(std::move(disks), clock) {}

  runtime::AsyncRwLock endpoint_factory_lock;
  EndpointFactory endpoint_factory;
  runtime::AsyncRwLock endpoint_monitor_lock;
  ExternalDiskMonitor endpoint_monitor;
};

}  // namespace vk::io_plugin
