/*
 * Keeps the map of live sessions under one mutex, and does the slow work outside it. Create
 * reserves a place, builds the session unlocked, then swaps the reservation for a map entry.
 * Ending goes through End, which removes the entry first and then posts the teardown to the
 * session's strand, so a session can outlive its place in the map while someone holds its pointer.
 */
#include "TSessionList.h"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <stdexcept>
#include <vector>

#include "TLog.h"

namespace web {

namespace asio = boost::asio;

// Bytes in a session id: 128 bits.
constexpr int kIdBytes = 16;

TSessionList::TSessionList(const TServerConfig& config, asio::thread_pool& workers)
    : config_(config), workers_(workers) {}

TSessionList::~TSessionList() = default;

std::string TSessionList::NewId(std::string_view instance) {
  unsigned char bytes[kIdBytes];
  // RAND_bytes returns 1 only on success; a weaker id is never used instead.
  if (RAND_bytes(bytes, kIdBytes) != 1) throw std::runtime_error("no random bytes for a session id");
  return instance.empty() ? Hex(bytes, kIdBytes) : std::string(instance) + "." + Hex(bytes, kIdBytes);
}

// Sessions still being built count too, or several threads could each see the last free place and
// together pass the cap. Every success must be paired with one decrement of reserved_, which
// Create does on both its paths.
bool TSessionList::Reserve() {
  std::lock_guard lock(mutex_);
  if (sessions_.size() + reserved_ >= config_.timings.maxSessions) return false;
  ++reserved_;
  return true;
}

std::shared_ptr<TSession> TSessionList::Create() {
  if (!Reserve()) return nullptr;
  std::shared_ptr<TSession> session;
  try {
    // The session module comes first and goes last, as its form's owner.
    auto mainModule = config_.createMainModule();
    auto form = config_.createForm();
    session = std::make_shared<TSession>(NewId(config_.network.instanceId), asio::make_strand(workers_.get_executor()), std::move(mainModule),
                                         std::move(form), TSession::Clock::now());
  } catch (...) {
    std::lock_guard lock(mutex_);
    --reserved_;
    throw;
  }
  std::lock_guard lock(mutex_);
  // Under the same lock as the insertion, so no other thread sees the place as free in between.
  --reserved_;
  sessions_.emplace(session->Id(), session);
  TLog::Info("session " + session->Tag() + " started (" + std::to_string(sessions_.size()) + " live)");
  return session;
}

// The returned pointer keeps the session alive, but it may be ended right afterwards; its Dispatch
// then answers 404.
std::shared_ptr<TSession> TSessionList::Find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

void TSessionList::End(const std::shared_ptr<TSession>& session, std::string_view reason) {
  {
    std::lock_guard lock(mutex_);
    // Of several callers ending the same session, only the one that erases it goes on, so the
    // teardown is posted once.
    if (sessions_.erase(session->Id()) == 0) return;
  }
  // Behind any event still running for it: the form is never destroyed under a handler.
  asio::post(session->GetStrand(), [session, reason = std::string(reason)] { session->End(reason); });
}

void TSessionList::EndExpired(TSession::Clock::time_point now) {
  std::vector<std::pair<std::shared_ptr<TSession>, std::string>> expired;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, session] : sessions_) {
      if (auto reason = session->ExpiryReason(now, config_.timings)) expired.emplace_back(session, *reason);
    }
  }
  // End locks mutex_ itself and changes the map, so it can be called neither under the lock nor
  // while looping over sessions_.
  for (const auto& [session, reason] : expired) End(session, reason);
}

void TSessionList::EndAll(std::string_view reason) {
  std::vector<std::shared_ptr<TSession>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, session] : sessions_) all.push_back(session);
  }
  for (const auto& session : all) End(session, reason);
}

std::size_t TSessionList::Count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace web
