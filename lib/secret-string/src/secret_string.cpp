#include <trelvon/secret_string/secret_string.hpp>

#include <strings.h>
#include <cstring>

namespace trelvon::secret_string {

void SecretString::wipe(std::string& s) noexcept {
  // explicit_bzero is never optimised away. Zero the text, drop the length, then zero the
  // whole capacity (the short-string buffer included) before the storage goes back.
  explicit_bzero(s.data(), s.size());
  s.clear();
  explicit_bzero(s.data(), s.capacity());
}

SecretString SecretString::from_str(std::string_view text) {
  SecretString s;
  s.text_.assign(text);
  return s;
}

SecretString::SecretString(const SecretString& other) : text_(other.text_) {}

SecretString::SecretString(SecretString&& other) noexcept {
  text_.reserve(other.text_.size());
  text_.assign(other.text_);
  wipe(other.text_);
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe(text_);
    text_.assign(other.text_);
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_.assign(other.text_);
    wipe(other.text_);
  }
  return *this;
}

SecretString::~SecretString() {
  wipe(text_);
}

}  // namespace trelvon::secret_string
