/*
 * Renders the page once with an empty session id, cuts it at that spot, and lets Body join the two
 * halves around a checked id.
 */
#include "http/TSessionPage.h"

#include <stdexcept>
#include <utility>

#include "http/TPageShell.h"

namespace web {
namespace {

// The page split around an empty session id placed last in the boot document.
std::pair<std::string, std::string> Split(std::string_view title, boost::json::object boot,
                                          std::string_view assetsPath) {
  // Erasing first makes the new key go in at the end. A "session" already in boot could otherwise
  // keep an earlier place, and the mark below, which needs the closing brace right after the
  // value, might not be found.
  boot.erase("session");
  boot["session"] = "";
  std::string page = TPageShell::SessionPage(title, boot, assetsPath);
  constexpr std::string_view kMark = "\"session\":\"\"}";
  std::size_t at = page.rfind(kMark);
  if (at == std::string::npos) throw std::runtime_error("the session page has no place for the session id");
  // The mark is 13 characters long, so the cut falls 11 in: the head ends with the opening quote
  // and the tail begins with the closing one.
  std::size_t split = at + kMark.size() - 2;
  return {page.substr(0, split), page.substr(split)};
}

bool SafeId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TSessionPage::TSessionPage(std::string_view title, const boost::json::object& boot, std::string_view assetsPath)
    : TSessionPage(Split(title, boot, assetsPath)) {}

// gzip_ and brotli_ are built from head_, so it must stay declared before them.
TSessionPage::TSessionPage(std::pair<std::string, std::string> parts)
    : head_(std::move(parts.first)), tail_(std::move(parts.second)), gzip_(head_), brotli_(head_) {}

std::string TSessionPage::Body(std::string_view session, TContentCoding::TKind coding) const {
  if (!SafeId(session)) throw std::invalid_argument("a session id must be letters, digits, '-', '_' or '.'");
  std::string rest;
  rest.reserve(session.size() + tail_.size());
  rest.append(session).append(tail_);
  switch (coding) {
    case TContentCoding::brotli: return brotli_.Finish(rest);
    case TContentCoding::gzip: return gzip_.Finish(rest);
    case TContentCoding::identity: break;
  }
  return head_ + rest;
}

}  // namespace web
