// A FUSE file system of the tests, served in the foreground on one thread until it is unmounted;
// the file system's name is the program's.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 31
#endif
#include <fuse.h>

#include <string>
#include <vector>

namespace vk::test_files {

inline int serve_fuse(const char* name, const char* mount_point, const fuse_operations& operations) {
  std::vector<std::string> args = {name, mount_point, "-f", "-s", "-o", std::string("fsname=") + name};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return fuse_main(static_cast<int>(args.size()), argv.data(), &operations, nullptr);
}

}  // namespace vk::test_files
