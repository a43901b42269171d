// The web console's files, compiled into the program: index.html, the content-hashed
// assets/index-{hash}.js and assets/index-{hash}.css.
//
//   if (auto file = Assets::get("index.html")) serve(file->bytes, file->media_type, file->sha256);
//
// The table is sorted by path and fixed for the life of the process; every function is pure
// and may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace trelvon::webapp_assets {

struct Asset {
  std::string_view path;  // relative, without a leading "/"
  std::span<const unsigned char> bytes;
  std::string_view media_type;
  std::string_view sha256;  // 64 lower-case hexadecimal digits of the SHA-256 of `bytes`

  [[nodiscard]] std::string_view body() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class Assets {
 public:
  // Every file, sorted by path.
  [[nodiscard]] static std::span<const Asset> all();
  // The file at `path` (a backslash reads as "/"), or none.
  [[nodiscard]] static std::optional<Asset> get(std::string_view path);
};

}  // namespace trelvon::webapp_assets
