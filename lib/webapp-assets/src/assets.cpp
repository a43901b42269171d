/*
 * Finds a file by binary search over the sorted table that all() returns.
 */
#include <trelvon/webapp_assets/assets.hpp>

#include <algorithm>
#include <string>

namespace trelvon::webapp_assets {

std::optional<Asset> Assets::get(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  const auto files = all();
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const Asset& a, const std::string& k) { return a.path < k; });
  // The search stops at the first path not below the key, so "index.htm" lands on "index.html" and
  // is turned away here.
  if (it == files.end() || it->path != key) return std::nullopt;
  return *it;
}

}  // namespace trelvon::webapp_assets
