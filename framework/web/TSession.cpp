#include "TSession.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <boost/json.hpp>
#include <typeinfo>

#include "TLog.h"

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

TSession::TSession(std::string id, Strand strand, std::unique_ptr<TUniGUIMainModule> mainModule,
                   std::unique_ptr<ui::TUnimForm> form, Clock::time_point now)
    : id_(std::move(id)),
      tag_(TagOf(id_)),
      strand_(std::move(strand)),
      mainModule_(std::move(mainModule)),
      form_(std::move(form)),
      page_(form_->PageDescription()),
      created_(now),
      lastRequest_(now) {}

TSession::~TSession() = default;

std::string TSession::TagOf(std::string_view id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(id.data(), id.size(), digest, &size, EVP_sha256(), nullptr);
  // Four bytes tell sessions apart in a log and say nothing about the id.
  return Hex(digest, std::min(size, 4u));
}

TAnswer TSession::Dispatch(const TEventRequest& request, bool cameraOnly) {
  if (auto refusal = Refusal(request, cameraOnly)) return *refusal;
  if (request.seq == lastSeq_) return {200, lastAnswer_};
  lastAnswer_ = Run(request);
  lastSeq_ = request.seq;
  {
    std::lock_guard lock(timesMutex_);
    sawEvent_ = true;
  }
  return {200, lastAnswer_};
}

std::optional<TAnswer> TSession::Refusal(const TEventRequest& request, bool cameraOnly) {
  if (!form_) return TAnswer{404, ProblemBody("session-ended")};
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

std::string TSession::Run(const TEventRequest& request) {
  for (const auto& [panel, page] : request.pages) form_->BrowserPage(panel, page);
  for (const auto& [name, text] : request.texts) form_->BrowserText(name, text);
  json::value error = nullptr;
  try {
    form_->Fire(request.control, request.event);
  } catch (const std::exception& e) {
    const auto* own = dynamic_cast<const rtl::Exception*>(&e);
    const std::string kind = own ? own->ClassName() : boost::core::demangle(typeid(e).name());
    TLog::Error("session " + tag_ + ": " + request.control + "." + request.event + " raised " + kind + ": " +
                e.what());
    error = AlertText(e.what());
  }
  json::object answer = form_->TakeChanges();
  answer["seq"] = request.seq;
  answer["error"] = std::move(error);
  return json::serialize(answer);
}

void TSession::End(std::string_view reason) {
  if (!form_) return;
  form_.reset();
  mainModule_.reset();
  TLog::Info("session " + tag_ + " ended (" + std::string(reason) + "): form and database connection closed");
}

void TSession::Touch(Clock::time_point now) {
  std::lock_guard lock(timesMutex_);
  lastRequest_ = now;
}

void TSession::NoticeClose(Clock::time_point now) {
  std::lock_guard lock(timesMutex_);
  if (!closedAt_) closedAt_ = now;
}

std::optional<std::string_view> TSession::ExpiryReason(Clock::time_point now, const TSessionTimings& timings) const {
  std::lock_guard lock(timesMutex_);
  if (closedAt_ && now - *closedAt_ >= timings.closeGrace) return "window closed";
  if (!sawEvent_ && now - created_ >= timings.firstEvent) return "no first event";
  if (now - lastRequest_ >= timings.idle) return "idle";
  return std::nullopt;
}

}  // namespace web
