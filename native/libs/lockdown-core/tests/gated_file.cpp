// A large program file that a test lets be read only as far as it says: a FUSE file system with
// one regular file, "/program", of the given size. A read below the gate is answered at once; a
// read at or past it first writes its offset to the marker file and then waits until the gate has
// moved past it (each SIGUSR1 moves it on by one step) or the file system is told to unmount. Its
// reads bypass the page cache, so that every read of the file reaches the gate.
//
//   gated_file <mount point> <size> <first gate and step, in bytes> <marker file>
//
// Runs in the foreground, single-threaded, until it is sent SIGTERM (which unmounts).

#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "test-files/fuse_program.h"

namespace {

constexpr std::string_view kFile = "/program";

off_t g_size = 0;
off_t g_step = 0;
std::atomic<off_t> g_gate{0};
std::string g_marker;

void open_the_gate(int) { g_gate.fetch_add(g_step); }

int file_getattr(const char* path, struct stat* st, fuse_file_info*) {
  *st = {};
  if (std::string_view(path) == "/") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::string_view(path) != kFile) return -ENOENT;
  st->st_mode = S_IFREG | 0755;
  st->st_nlink = 1;
  st->st_size = g_size;
  return 0;
}

int file_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::string_view(path) != "/") return -ENOENT;
  for (const char* name : {".", "..", kFile.data() + 1}) fill(buffer, name, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int file_open(const char* path, fuse_file_info* file) {
  if (std::string_view(path) != kFile) return -ENOENT;
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  file->direct_io = 1;
  return 0;
}

// Waits, writing the offset to the marker file once, until the gate is past `offset` or the file
// system ends; false when it ends.
bool wait_at_gate(off_t offset) {
  if (offset < g_gate.load()) return true;
  if (FILE* marker = std::fopen(g_marker.c_str(), "w")) {
    std::fprintf(marker, "%lld\n", static_cast<long long>(offset));
    std::fclose(marker);
  }
  fuse_session* session = fuse_get_session(fuse_get_context()->fuse);
  while (offset >= g_gate.load()) {
    if (fuse_session_exited(session)) return false;
    ::usleep(1000);
  }
  return true;
}

int file_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (std::string_view(path) != kFile) return -ENOENT;
  if (offset >= g_size) return 0;
  if (!wait_at_gate(offset)) return -EIO;
  const off_t end = std::min({g_size, g_gate.load(), offset + static_cast<off_t>(size)});
  std::memset(buffer, 0, static_cast<std::size_t>(end - offset));
  return static_cast<int>(end - offset);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: gated_file <mount point> <size> <first gate and step, in bytes> <marker file>\n");
    return 2;
  }
  g_size = std::strtoll(argv[2], nullptr, 10);
  g_step = std::strtoll(argv[3], nullptr, 10);
  g_gate = g_step;
  g_marker = argv[4];
  struct sigaction action {};
  action.sa_handler = open_the_gate;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &action, nullptr);

  fuse_operations operations{};
  operations.getattr = file_getattr;
  operations.readdir = file_readdir;
  operations.open = file_open;
  operations.read = file_read;
  return vk::test_files::serve_fuse("gated_file", argv[1], operations);
}
