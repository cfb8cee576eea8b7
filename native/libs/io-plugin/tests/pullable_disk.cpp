// A USB disk that a test can pull out in the middle of a write: a FUSE file system that passes
// every operation through to a backing folder (the disk's content, kept after it is pulled) until
// the chosen step is first taken on a hidden file (a name that begins with "."), which is how the
// answer file's temporary file is named. From then on every operation fails with EIO, as on a disk
// that is gone; a write that pulls the disk stores the first half of its bytes first. With "hang"
// the disk instead stops answering at that step, as a hung disk does, until it is unmounted. With
// "stall" it stops answering there until it is sent SIGUSR1, and then goes on as a sound disk.
// Either way it makes the file "<backing folder>.stopped" once it has stopped answering.
//
//   pullable_disk <backing folder> <mount point> create|write|fsync|rename|never [hang|stall]
//
// Runs in the foreground, single-threaded, until it is sent SIGTERM (which unmounts).

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "test-files/fuse_program.h"

namespace {

std::string g_backing;
std::string g_pull_step;
bool g_pulled = false;
bool g_hangs = false;
volatile std::sig_atomic_t g_released = 0;

std::string backing(const char* path) { return g_backing + path; }

bool hidden(const char* path) {
  const std::string_view name = std::string_view(path).substr(std::string_view(path).rfind('/') + 1);
  return name.starts_with('.');
}

// Blocks the file system until it is told to unmount, or to go on.
void hang() {
  fuse_session* session = fuse_get_session(fuse_get_context()->fuse);
  if (std::FILE* stopped = std::fopen((g_backing + ".stopped").c_str(), "w")) std::fclose(stopped);
  while (!fuse_session_exited(session) && g_released == 0) ::usleep(2000);
}

// Whether this operation fails because the disk is gone, pulling it (or hanging there) when
// `step` is the chosen one.
bool gone(std::string_view step, const char* path) {
  if (step == g_pull_step && hidden(path)) {
    if (g_hangs) {
      hang();
      return false;
    }
    g_pulled = true;
  }
  return g_pulled;
}

int result(int value) { return value < 0 ? -errno : value; }

int disk_getattr(const char* path, struct stat* st, fuse_file_info*) {
  if (gone("getattr", path)) return -EIO;
  return result(::lstat(backing(path).c_str(), st));
}

int disk_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (gone("readdir", path)) return -EIO;
  DIR* dir = ::opendir(backing(path).c_str());
  if (dir == nullptr) return -errno;
  while (const dirent* entry = ::readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
  ::closedir(dir);
  return 0;
}

int disk_open(const char* path, fuse_file_info* file) {
  if (gone("open", path)) return -EIO;
  const int fd = ::open(backing(path).c_str(), file->flags);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int disk_create(const char* path, mode_t mode, fuse_file_info* file) {
  if (gone("create", path)) return -EIO;
  const int fd = ::open(backing(path).c_str(), file->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int disk_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  if (gone("read", path)) return -EIO;
  return result(static_cast<int>(::pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int disk_write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  const bool pulled_before = g_pulled;
  if (gone("write", path)) {
    // The write that pulls the disk gets half its bytes onto it first.
    if (!pulled_before && ::pwrite(static_cast<int>(file->fh), buffer, size / 2, offset) < 0) return -errno;
    return -EIO;
  }
  return result(static_cast<int>(::pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}

int disk_fsync(const char* path, int, fuse_file_info* file) {
  if (gone("fsync", path)) return -EIO;
  return result(::fsync(static_cast<int>(file->fh)));
}

int disk_release(const char*, fuse_file_info* file) {
  ::close(static_cast<int>(file->fh));
  return 0;
}

int disk_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  if (gone("rename", from)) return -EIO;
  return result(::rename(backing(from).c_str(), backing(to).c_str()));
}

int disk_unlink(const char* path) {
  if (gone("unlink", path)) return -EIO;
  return result(::unlink(backing(path).c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 5 ? argv[4] : "";
  if (argc != 4 && !(argc == 5 && (mode == "hang" || mode == "stall"))) {
    std::fprintf(stderr,
                 "usage: pullable_disk <backing folder> <mount point> create|write|fsync|rename|never "
                 "[hang|stall]\n");
    return 2;
  }
  g_backing = argv[1];
  g_pull_step = argv[3];
  g_hangs = argc == 5;
  if (mode == "stall") std::signal(SIGUSR1, [](int) { g_released = 1; });
  fuse_operations operations{};
  operations.getattr = disk_getattr;
  operations.readdir = disk_readdir;
  operations.open = disk_open;
  operations.create = disk_create;
  operations.read = disk_read;
  operations.write = disk_write;
  operations.fsync = disk_fsync;
  operations.release = disk_release;
  operations.rename = disk_rename;
  operations.unlink = disk_unlink;
  return vk::test_files::serve_fuse("pullable_disk", argv[2], operations);
}
