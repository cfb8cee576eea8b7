// The processes a bench started, found through /proc: a side's CPU time and memory are those of
// its whole tree (the application or MiniBrowser and WebKit's processes below it).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test-files/proc_files.h"

namespace vk::bench {

// The process and all its descendants, the process first. A process that ends while the tree is
// read is left out.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : test_files::list_proc_folder("/proc").value_or(std::vector<std::filesystem::path>{})) {
    const std::string name = entry.filename();
    if (name.empty() || !std::ranges::all_of(name, [](unsigned char c) { return std::isdigit(c) != 0; })) continue;
    const std::string stat = test_files::read_proc_file(entry / "stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent;
    if (rest >> state >> parent) children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

}  // namespace vk::bench
