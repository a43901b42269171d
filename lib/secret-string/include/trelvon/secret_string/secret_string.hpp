// SecretString: an owned text that is never printed and is wiped when released.
//
//   auto url = SecretString::from_str("postgresql://user:pw@host/db");
//   connect(url.expose_secret());   // the one way to the content
//   fmt::format("{}", url.debug()); // "SecretString([REDACTED])"
//
// Release (destruction, assignment over it, move-from) overwrites the bytes with zeros, sets
// the length to 0 and then zeroes the whole reserved storage before it is freed. The type has
// no stream or fmt formatter on purpose. Not thread-safe; copy it to share.
#pragma once

#include <string>
#include <string_view>

namespace trelvon::secret_string {

class SecretString {
 public:
  SecretString() = default;
  static SecretString from_str(std::string_view text);

  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // The secret text, for the code that must use it (a database client building its link).
  [[nodiscard]] std::string_view expose_secret() const { return text_; }

  // Always "SecretString([REDACTED])".
  [[nodiscard]] static std::string_view debug() { return "SecretString([REDACTED])"; }

  // Zeroes the storage of any string the same way a SecretString is wiped.
  static void wipe(std::string& s) noexcept;

 private:
  std::string text_;
};

}  // namespace trelvon::secret_string
