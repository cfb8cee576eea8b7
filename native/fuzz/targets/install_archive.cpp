// An update package's archive installed into a fresh folder: whatever the archive holds, nothing
// beside the folder changes, and every link left inside the folder leads to a place inside it.
// The corpus holds link chains that leave the folder once followed, an entry under a link, and
// archives that libarchive refuses without giving a reason.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>

#include "check.h"
#include "shell/updater.h"

namespace {

namespace fs = std::filesystem;
using vk::fuzz::check;

// A folder of its own for the run: files and links beside the application folder's place, and
// the place itself two levels down.
struct Sandbox {
  fs::path base = fs::temp_directory_path() / ("vk-fuzz-install-" + std::to_string(::getpid()));
  fs::path app = base / "apps" / "inner" / "Vornekal";

  Sandbox() {
    fs::remove_all(base);
    fs::create_directories(app.parent_path());
    std::ofstream(base / "outside") << "outside";
    std::ofstream(app.parent_path() / "beside") << "beside";
    fs::create_directory_symlink("..", app.parent_path() / "up");
  }
  ~Sandbox() { fs::remove_all(base); }
};

// Everything under the sandbox but the application folder: kind, mode, bytes or link text.
std::map<fs::path, std::string> outside_state(const Sandbox& box) {
  std::map<fs::path, std::string> state;
  for (auto it = fs::recursive_directory_iterator(box.base); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == box.app) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                       std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      what += fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      what += std::string(std::istreambuf_iterator<char>(in), {});
    }
    state[it->path()] = what;
  }
  return state;
}

bool inside(const fs::path& path, const fs::path& root) {
  const auto relative = path.lexically_normal().lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// Where the link leads as the system follows it; a link that leads nowhere yet is read from its
// folder as text, as a later folder of those names would make it lead.
void check_link(const fs::path& link, const fs::path& root) {
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) != nullptr) {
    check(inside(resolved, root) || fs::path(resolved) == root, "a link of the package leads outside its folder");
    return;
  }
  const fs::path text = fs::read_symlink(link);
  check(text.is_relative(), "a link of the package is absolute");
  char parent[PATH_MAX];
  if (::realpath(link.parent_path().c_str(), parent) == nullptr) return;
  const fs::path leads = fs::path(parent) / text;
  check(inside(leads, root) || leads.lexically_normal() == root,
        "a dangling link of the package leads outside its folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sandbox box;
  static const auto before = outside_state(box);
  const auto installed = vk::shell::install_archive(std::span<const std::uint8_t>(data, size), box.app);
  check(outside_state(box) == before, "the install changed something outside the application folder");
  if (installed) {
    const fs::path root = fs::canonical(box.app);
    for (auto it = fs::recursive_directory_iterator(box.app); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_symlink()) check_link(it->path(), root);
  }
  fs::remove_all(box.app);
  return 0;
}
