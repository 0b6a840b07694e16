/*
 * Lets small bodies through uncounted and reserves room for larger ones in one atomic counter,
 * which their share lowers again when released.
 */
#include "net/TBodyBudget.h"

#include <utility>

namespace web {

TBodyBudget::TShare& TBodyBudget::TShare::operator=(TShare&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void TBodyBudget::TShare::Release() {
  if (budget_) budget_->used_.fetch_sub(bytes_);
  budget_ = nullptr;
}

std::optional<TBodyBudget::TShare> TBodyBudget::Take(std::size_t bytes) {
  if (bytes <= free_) return TShare{};
  std::size_t used = used_.load();
  do {
    // used never passes total_, so this cannot wrap; a failed exchange reloads used and checks
    // again.
    if (bytes > total_ - used) return std::nullopt;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return TShare{this, bytes};
}

}  // namespace web
