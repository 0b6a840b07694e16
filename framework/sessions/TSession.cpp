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

// Names and reasons in a log line come from the browser: a page may send any length.
constexpr std::size_t kLoggedTextLimit = 160;

std::string Clipped(std::string_view text) { return rtl::Clip(text, kLoggedTextLimit); }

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
    case TEndReason::MadeRoom: return "to make room";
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

std::optional<TAnswer> TSession::Accept(const TEventRequest& request, ui::TEndpoint endpoint, const ui::TUnimForm* pristine,
                                        const std::function<TSessionParts()>& create, const TPageSeal* seal) {
  // A session made again takes the page's next event, whichever seq it had reached.
  if (!form_ && resumeFrom_) lastSeq_ = request.seq - 1;
  // A page's first event brings its form to life, in the state every fresh page shows.
  if (!form_ && State() != TState::Ended && request.seq == lastSeq_ + 1) {
    // Checked against a fresh form first: a refused first event makes none.
    if (auto refusal = pristine && !resumeFrom_ ? Refusal(request, endpoint, pristine) : std::nullopt) return refusal;
    TSessionParts parts = create();
    mainModule_ = std::move(parts.mainModule);
    form_ = std::move(parts.form);
    // Or in the state the page shows, which it held sealed.
    if (resumeFrom_) {
      form_->RestoreState(*std::exchange(resumeFrom_, std::nullopt));
    } else {
      form_->TakeChanges();
    }
    seal_ = seal && seal->Enabled() && pristine ? seal : nullptr;
    pristine_ = pristine;
  }
  // Without a form of its own the session is refused before any form is read (ended, out of order).
  if (auto refusal = Refusal(request, endpoint, form_ ? form_.get() : pristine)) return refusal;
  if (request.seq == lastSeq_) return TAnswer{TEventOutcome::Ok, lastAnswer_};
  return std::nullopt;
}

std::optional<TAnswer> TSession::Refusal(const TEventRequest& request, ui::TEndpoint endpoint,
                                         const ui::TUnimForm* form) {
  if (State() == TState::Ended) return TAnswer{TEventOutcome::SessionEnded, ProblemBody("session-ended")};
  // A retry of the last event is answered as before, whatever it carries.
  if (lastSeq_ > 0 && request.seq == lastSeq_) return std::nullopt;
  if (request.seq != lastSeq_ + 1) {
    json::object body{{"error", "out-of-order"}, {"expected", lastSeq_ + 1}};
    return TAnswer{TEventOutcome::OutOfOrder, json::serialize(body)};
  }
  // The camera's endpoint takes a frame's large body, so only the kinds that send there may use it.
  if (endpoint == ui::TEndpoint::Camera && form->EndpointOf(request.control) != ui::TEndpoint::Camera) {
    return TAnswer{TEventOutcome::Refused, ProblemBody("bad-request", "'" + request.event + "' is not a camera event")};
  }
  // The whole request is checked before any of it is applied.
  try {
    form->CheckRequest(request.control, request.event, request.texts, request.pages);
  } catch (const ui::EInvalidEvent& e) {
    // Once per session: a page that keeps sending such events must not flood the log.
    if (!refusalLogged_) {
      refusalLogged_ = true;
      TLog::Warning("session " + tag_ + ": refused " + Clipped(request.control) + "." + Clipped(request.event) + ": " +
                    Clipped(e.what()) + " (further refusals of this session are not logged)");
    }
    return TAnswer{TEventOutcome::Refused, ProblemBody("bad-request", e.what())};
  }
  return std::nullopt;
}

ui::THandlerTraits TSession::Traits(const TEventRequest& request) const {
  return form_->TraitsOf(request.control, request.event);
}

std::string TSession::AccountOf(const TEventRequest& request) const {
  std::string_view field = Traits(request).account;
  // Texts are applied in order, so the last one for the field is what the handler reads.
  auto sent = std::find_if(request.texts.rbegin(), request.texts.rend(),
                           [&](const auto& text) { return text.first == field; });
  return sent != request.texts.rend() ? sent->second : form_->TextOf(field);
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
    const std::string detail = own && !own->Detail().empty() ? " (" + own->Detail() + ")" : "";
    TLog::Error("session " + tag_ + " (" + (address_.empty() ? "?" : address_) + "): " + Clipped(request.control) + "." +
                Clipped(request.event) + " raised " + kind + ": " + e.what() + detail);
    error = AlertText(e.what());
  }
  TEventOutcome outcome = error.is_null() ? TEventOutcome::Ok : TEventOutcome::HandlerError;
  return Record(request, std::move(error), outcome);
}

TAnswer TSession::Decline(const TEventRequest& request, std::string message) {
  for (const auto& [name, text] : request.texts) form_->BrowserText(name, text);
  for (const auto& [panel, page] : request.pages) form_->BrowserPage(panel, page);
  return Record(request, json::value(AlertText(std::move(message))), TEventOutcome::Busy);
}

TAnswer TSession::Record(const TEventRequest& request, json::value error, TEventOutcome outcome) {
  json::object answer = form_->TakeChanges();
  answer["seq"] = request.seq;
  answer["error"] = std::move(error);
  if (seal_) AttachState(answer);
  lastAnswer_ = json::serialize(answer);
  lastSeq_ = request.seq;
  return {outcome, lastAnswer_};
}

void TSession::AttachState(json::object& answer) {
  std::string state = json::serialize(form_->SaveState(*pristine_));
  // A page that is still as a fresh one holds nothing a new page would not give it: no state
  // until it differs, which keeps the first load's answer small.
  if (sealedState_.empty() && state == json::serialize(pristine_->SaveState(*pristine_))) return;
  auto now = Clock::now();
  bool fresh = !sealedState_.empty() && now - sealedAt_ < seal_->Life() / TPageSeal::kResealDivisor;
  if (state == sealedState_ && fresh) return;
  std::string sealed = seal_->Seal(id_, state);
  // Too long to carry: the page forgets the state it holds rather than resume an older one.
  answer["resume"] = sealed.empty() ? json::value(nullptr) : json::value(sealed);
  sealedState_ = std::move(state);
  sealedAt_ = now;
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
