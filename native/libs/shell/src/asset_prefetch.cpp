#include "asset_prefetch.h"

#include <regex>
#include <vector>

#include "core.h"

namespace vk::shell::detail {
namespace {

// The page's own files that its markup names in a script's source or a link's target, such as
// "/assets/index-1a2b.js"; not those of other hosts ("//host/...") or relative paths.
std::vector<std::string> named_files(const Asset& page) {
  static const std::regex reference(R"re(<(?:script|link)\b[^>]*?\b(?:src|href)="(/[^/"][^"]*)")re", std::regex::icase);
  const std::string markup(page.bytes.begin(), page.bytes.end());
  std::vector<std::string> files;
  for (auto it = std::sregex_iterator(markup.begin(), markup.end(), reference); it != std::sregex_iterator(); ++it)
    files.push_back((*it)[1].str());
  return files;
}

}  // namespace

std::optional<std::promise<std::optional<Asset>>> AssetPrefetch::claim(State& state, std::uint64_t page,
                                                                       const std::string& request_path) {
  std::lock_guard lock(state.mutex);
  if (state.page != page || state.ready.contains(request_path)) return std::nullopt;
  std::promise<std::optional<Asset>> promise;
  state.ready.emplace(request_path, promise.get_future());
  return promise;
}

void AssetPrefetch::start(runtime::Runtime& runtime, std::shared_ptr<AssetProvider> assets, std::string request_path) {
  std::uint64_t page = 0;
  {
    std::lock_guard lock(state_->mutex);
    page = ++state_->page;
    state_->ready.clear();
  }
  auto promise = claim(*state_, page, request_path);
  if (!promise) return;
  runtime.spawn_blocking([&runtime, state = state_, assets = std::move(assets), page, path = std::move(request_path),
                          promise = std::move(*promise)]() mutable {
    auto markup = find_asset(*assets, path);
    // The named files are claimed before the page is handed over, so that the engine, which
    // asks for them only once it has the page, finds them claimed.
    std::vector<std::pair<std::string, std::promise<std::optional<Asset>>>> files;
    if (markup && markup->mime_type == "text/html")
      for (std::string& file : named_files(*markup))
        if (auto claimed = claim(*state, page, file)) files.emplace_back(std::move(file), std::move(*claimed));
    promise.set_value(std::move(markup));
    for (auto& [file, claimed] : files)
      runtime.spawn_blocking([assets, file = std::move(file), claimed = std::move(claimed)]() mutable {
        claimed.set_value(find_asset(*assets, file));
      });
  });
}

std::optional<AssetPrefetch::Body> AssetPrefetch::take(const std::string& request_path) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->ready.find(request_path);
  if (found == state_->ready.end()) return std::nullopt;
  Body body = std::move(found->second);
  state_->ready.erase(found);
  return body;
}

}  // namespace vk::shell::detail
