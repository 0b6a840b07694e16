#include "sessions/TSession.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <boost/json.hpp>
#include <typeinfo>

#include "observe/TLog.h"

namespace web {

namespace json = boost::json;

namespace {

// The camera's notices: accepted, never handled, a frame never kept.
bool IsCameraEvent(std::string_view event) { return event.starts_with("fs_camera_"); }

// Names and reasons in a log line come from the browser: a page may send any length.
constexpr std::size_t kLoggedTextLimit = 160;

std::string Clipped(std::string_view text) {
  if (text.size() <= kLoggedTextLimit) return std::string(text);
  return std::string(text.substr(0, kLoggedTextLimit)) + "...";
}

// The text an alert box shows: the message with a full stop when it has none.
std::string AlertText(std::string message) {
  if (message.empty() || message.back() != '.') message += '.';
  return message;
}

}  // namespace

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

std::string_view EndReasonName(TEndReason reason) {
  switch (reason) {
    case TEndReason::Idle: return "idle";
    case TEndReason::NoFirstEvent: return "no first event";
    case TEndReason::WindowClosed: return "window closed";
    case TEndReason::Evicted: return "evicted unproven";
    case TEndReason::Shutdown: return "server stopping";
    case TEndReason::Count: break;
  }
  return "unknown";
}

TSession::TSession(std::string id, std::string address, Clock::time_point now)
    : id_(std::move(id)), tag_(TagOf(id_)), address_(std::move(address)), created_(now), lastRequest_(Ticks(now)) {}

TSession::~TSession() = default;

std::string TSession::TagOf(std::string_view id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(id.data(), id.size(), digest, &size, EVP_sha256(), nullptr);
  // Four bytes tell sessions apart in a log and say nothing about the id.
  return Hex(digest, std::min(size, 4u));
}

bool TSession::Enqueue(TQueued event) {
  std::lock_guard lock(queueMutex_);
  queue_.push_back(std::move(event));
  if (running_) return false;
  running_ = true;
  return true;
}

bool TSession::PopFront(std::optional<TSessionParts>& leftovers) {
  std::lock_guard lock(queueMutex_);
  queue_.pop_front();
  held_.reset();
  if (!queue_.empty()) return true;
  running_ = false;
  if (State() == TState::Ended && form_) leftovers = TSessionParts{std::move(mainModule_), std::move(form_)};
  return false;
}

std::optional<TSessionParts> TSession::ReleaseIfIdle() {
  std::lock_guard lock(queueMutex_);
  if (running_ || !form_) return std::nullopt;
  return TSessionParts{std::move(mainModule_), std::move(form_)};
}

void TSession::Hold(std::shared_ptr<boost::asio::steady_timer> timer) {
  std::lock_guard lock(queueMutex_);
  held_ = std::move(timer);
  // Ended while the hold was being set up: let the held event go at once.
  if (State() == TState::Ended) held_->cancel();
}

void TSession::CancelHold() {
  std::lock_guard lock(queueMutex_);
  if (held_) held_->cancel();
}

std::optional<TAnswer> TSession::Accept(const TEventRequest& request, bool cameraOnly,
                                        const std::function<TSessionParts()>& create) {
  // A page's first event brings its form to life, in the state every fresh page shows.
  if (!form_ && State() != TState::Ended && request.seq == lastSeq_ + 1) {
    TSessionParts parts = create();
    mainModule_ = std::move(parts.mainModule);
    form_ = std::move(parts.form);
    form_->TakeChanges();
  }
  if (auto refusal = Refusal(request, cameraOnly)) return refusal;
  if (request.seq == lastSeq_) return TAnswer{200, lastAnswer_};
  return std::nullopt;
}

std::optional<TAnswer> TSession::Refusal(const TEventRequest& request, bool cameraOnly) {
  if (State() == TState::Ended) return TAnswer{404, ProblemBody("session-ended")};
  // A retry of the last event is answered as before, whatever it carries.
  if (lastSeq_ > 0 && request.seq == lastSeq_) return std::nullopt;
  if (request.seq != lastSeq_ + 1) {
    return TAnswer{409, json::serialize(json::object{{"error", "out-of-order"}, {"expected", lastSeq_ + 1}})};
  }
  if (cameraOnly && !IsCameraEvent(request.event)) {
    return TAnswer{400, ProblemBody("bad-request", "'" + request.event + "' is not a camera event")};
  }
  // The whole request is checked before any of it is applied.
  try {
    form_->CheckRequest(request.control, request.event, request.texts, request.pages);
  } catch (const ui::EInvalidEvent& e) {
    // Once per session: a page that keeps sending such events must not flood the log.
    if (!refusalLogged_) {
      refusalLogged_ = true;
      TLog::Warning("session " + tag_ + ": refused " + Clipped(request.control) + "." + Clipped(request.event) + ": " +
                    Clipped(e.what()) + " (further refusals of this session are not logged)");
    }
    return TAnswer{400, ProblemBody("bad-request", e.what())};
  }
  return std::nullopt;
}

ui::THandlerTraits TSession::Traits(const TEventRequest& request) const {
  return form_->TraitsOf(request.control, request.event);
}

TAnswer TSession::Run(const TEventRequest& request) {
  for (const auto& [panel, page] : request.pages) form_->BrowserPage(panel, page);
  for (const auto& [name, text] : request.texts) form_->BrowserText(name, text);
  json::value error = nullptr;
  try {
    form_->Fire(request.control, request.event);
  } catch (const std::exception& e) {
    const auto* own = dynamic_cast<const rtl::Exception*>(&e);
    const std::string kind = own ? own->ClassName() : boost::core::demangle(typeid(e).name());
    TLog::Error("session " + tag_ + " (" + (address_.empty() ? "?" : address_) + "): " + request.control + "." +
                request.event + " raised " + kind + ": " + e.what());
    error = AlertText(e.what());
  }
  bool failed = !error.is_null();
  TAnswer answer = Record(request, std::move(error));
  answer.handlerError = failed;
  return answer;
}

TAnswer TSession::Decline(const TEventRequest& request, std::string message) {
  for (const auto& [name, text] : request.texts) form_->BrowserText(name, text);
  for (const auto& [panel, page] : request.pages) form_->BrowserPage(panel, page);
  return Record(request, json::value(AlertText(std::move(message))));
}

TAnswer TSession::Record(const TEventRequest& request, json::value error) {
  json::object answer = form_->TakeChanges();
  answer["seq"] = request.seq;
  answer["error"] = std::move(error);
  lastAnswer_ = json::serialize(answer);
  lastSeq_ = request.seq;
  return {200, lastAnswer_};
}

void TSession::Touch(Clock::time_point now) { lastRequest_.store(Ticks(now), std::memory_order_relaxed); }

void TSession::NoticeClose(Clock::time_point now) {
  Clock::rep none = 0;
  closedAt_.compare_exchange_strong(none, std::max<Clock::rep>(Ticks(now), 1));
}

std::optional<TEndReason> TSession::ExpiryReason(Clock::time_point now, const TSessionTimings& timings) const {
  Clock::rep closed = closedAt_.load(std::memory_order_relaxed);
  if (closed != 0 && Ticks(now) - closed >= Clock::duration(timings.closeGrace).count()) {
    return TEndReason::WindowClosed;
  }
  if (State() == TState::Unproven && now - created_ >= timings.firstEvent) return TEndReason::NoFirstEvent;
  if (Ticks(now) - lastRequest_.load(std::memory_order_relaxed) >= Clock::duration(timings.idle).count()) {
    return TEndReason::Idle;
  }
  return std::nullopt;
}

}  // namespace web
