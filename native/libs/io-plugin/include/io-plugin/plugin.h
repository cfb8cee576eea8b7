#pragma once
// The shell plugin "io": watches for USB disks, reads exam files from them and writes answer
// files back. Its own setup only registers the managed state IOState; the monitor starts when
// the frontend calls start_endpoint_monitoring.

#include <memory>

#include "macos-standin/mounted_disks.h"
#include "runtime/time.h"
#include "shell/app.h"

namespace vk::io_plugin {

struct Options {
  // The mounted-disk list; the system's when empty.
  std::shared_ptr<const macos_standin::DiskReader> disks;
  // The clock of the monitor's ticks and of the disks' write limits; the real one when null. It
  // must outlive the application.
  runtime::Clock* clock = nullptr;
};

shell::Plugin init();
shell::Plugin init(Options options);

}  // namespace vk::io_plugin
