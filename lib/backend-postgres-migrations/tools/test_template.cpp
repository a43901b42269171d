// trelvon-test-template URL: applies the engine's migrations to the database at URL (the
// template from which the test suite clones one database per test).
#include <trelvon/backend_postgres_migrations/migrations.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/secret_string/secret_string.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trelvon-test-template DATABASE_URL\n");
    return 2;
  }
  using trelvon::secret_string::SecretString;
  auto url = SecretString::from_str(argv[1]);
  auto pool = trelvon::postgres_pool::Pool::connect(
      url, trelvon::postgres_pool::PoolOptions{.max_connections = 1});
  if (!pool) {
    std::fprintf(stderr, "trelvon-test-template: %s\n", pool.error().message().c_str());
    return 1;
  }
  if (auto r = trelvon::backend_postgres_migrations::run(*pool); !r) {
    std::fprintf(stderr, "trelvon-test-template: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
