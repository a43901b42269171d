#include <trelvon/observability_store_postgres/deep_reads.hpp>
#include <trelvon/process_heap/process_heap.hpp>

namespace trelvon::observability_store_postgres {

DeepReads::Permit::Permit(Permit&& other) noexcept : gate_(std::move(other.gate_)) {}

DeepReads::Permit& DeepReads::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

DeepReads::Permit::~Permit() {
  if (gate_) gate_->release();
}

tl::expected<DeepReads::Permit, postgres_pool::Error> DeepReads::admit(
    const std::shared_ptr<DeepReads>& self, std::uint64_t items) {
  if (items <= deep_page_items) return Permit{};
  std::unique_lock lock(self->mu_);
  ++self->waiting_;
  // Ends when a running deep read releases its permit, or at the bound.
  const bool admitted = self->freed_.wait_for(
      lock, self->options_.wait, [&] { return self->running_ < self->options_.permits; });
  --self->waiting_;
  if (!admitted) return tl::unexpected(postgres_pool::Error::pool_timed_out());
  ++self->running_;
  return Permit{self};
}

void DeepReads::release() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    --running_;
    last = running_ == 0 && waiting_ == 0;
  }
  freed_.notify_one();
  // The burst is over: what its readers freed goes back to the system now, not when some
  // later burst happens to reuse it.
  if (last) process_heap::release_free();
}

std::size_t DeepReads::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t DeepReads::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace trelvon::observability_store_postgres
