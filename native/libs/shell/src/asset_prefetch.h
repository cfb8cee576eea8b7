#pragma once
// The first files of one of the application's pages, looked up and decoded while the web engine
// starts the process that will ask for them: the page and the scripts and style sheets it names.
// Each waits for its first request, which takes it; the next page's prefetch drops what the previous one's page
// never asked for.

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "shell/assets.h"

namespace vk::shell::detail {

class AssetPrefetch {
 public:
  using Body = std::future<std::optional<Asset>>;

  // Starts on the page at `request_path`, as the engine will request it, on the blocking pool.
  void start(runtime::Runtime& runtime, std::shared_ptr<AssetProvider> assets, std::string request_path);
  // What was made ready for `request_path`, handed out once.
  std::optional<Body> take(const std::string& request_path);

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t page = 0;  // which start() the entries belong to
    std::map<std::string, Body> ready;
  };
  // Adds `request_path` to the entries of page `page` unless a later page has started or it is
  // there; the promise to fulfil, or nothing.
  static std::optional<std::promise<std::optional<Asset>>> claim(State& state, std::uint64_t page,
                                                                 const std::string& request_path);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vk::shell::detail
