/*
 * Packs a session id and its serialized state into one payload for the sealer and, on the way
 * back, cuts the two apart and parses the state as JSON. Nothing is kept between calls, and text
 * that fails a check on opening yields nothing rather than an exception.
 */
#include "sessions/TPageSeal.h"

namespace web {

namespace {

// The session id comes first, then the state: ids hold no line break.
constexpr char kSeparator = '\n';

}  // namespace

TPageSeal::TPageSeal(std::shared_ptr<const TSealer> sealer, std::chrono::milliseconds life)
    : sealer_(std::move(sealer)), life_(life) {}

std::string TPageSeal::Seal(std::string_view session, std::string_view state) const {
  if (!sealer_) return {};
  std::string payload;
  payload.reserve(session.size() + 1 + state.size());
  payload.append(session).append(1, kSeparator).append(state);
  std::string sealed = sealer_->Seal(kPurpose, payload, Clock::now() + life_);
  return sealed.size() <= kMaxSealed ? sealed : std::string();
}

std::optional<TPageSeal::TOpened> TPageSeal::Open(std::string_view sealed) const {
  if (!sealer_ || sealed.size() > kMaxSealed) return std::nullopt;
  std::optional<std::string> payload = sealer_->Open(kPurpose, sealed, Clock::now());
  if (!payload) return std::nullopt;
  std::size_t split = payload->find(kSeparator);
  // The first break is the cut, so later ones stay in the state: "ab\n{}" splits at 2 into "ab"
  // and "{}". An empty id is refused.
  if (split == std::string::npos || split == 0) return std::nullopt;
  boost::json::error_code ec;
  boost::json::value state = boost::json::parse(std::string_view(*payload).substr(split + 1), ec);
  if (ec) return std::nullopt;
  return TOpened{payload->substr(0, split), std::move(state)};
}

}  // namespace web
