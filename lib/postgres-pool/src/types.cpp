#include <trelvon/postgres_pool/types.hpp>

#include <chrono>

namespace trelvon::postgres_pool {

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0xf]);
  }
  return out;
}

UtcMicros UtcMicros::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return UtcMicros{std::chrono::duration_cast<std::chrono::microseconds>(since).count()};
}

}  // namespace trelvon::postgres_pool
