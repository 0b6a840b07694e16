/*
 * Picks the compression for an answer by asking of the Accept-Encoding header, coding by coding,
 * whether it is accepted. Best tries them in a fixed order, so q values only refuse a coding and
 * do not rank it.
 */
#include "http/TContentCoding.h"

#include <algorithm>
#include <optional>

namespace web {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A q of zero in any spelling (0, 0.0, 0.000) refuses the coding; any other value accepts it.
bool Refused(std::string_view params) {
  std::size_t at = params.find("q=");
  if (at == std::string_view::npos) return false;
  std::string_view q = Trim(params.substr(at + 2));
  q = q.substr(0, q.find(';'));
  // "0.5" is no refusal because of its 5, and neither is an empty value.
  return q.find_first_not_of("0.") == std::string_view::npos && !q.empty() && q.front() == '0';
}

// Whether the header accepts `coding`: named, or else covered by "*"; nullopt when not mentioned.
std::optional<bool> Accepts(std::string_view header, std::string_view coding) {
  // Kept apart so that their order in the header does not matter: "br;q=0, *" refuses br but
  // accepts gzip.
  std::optional<bool> named, wildcard;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    std::size_t semicolon = item.find(';');
    std::string_view name = Trim(item.substr(0, semicolon));
    bool ok = semicolon == std::string_view::npos || !Refused(item.substr(semicolon + 1));
    // Sizes are compared first because std::equal reads as many characters of coding as name has.
    // Setting bit 0x20 evens out the case of ASCII letters.
    if (name.size() == coding.size() && std::equal(name.begin(), name.end(), coding.begin(), [](char a, char b) {
          return (a | 0x20) == (b | 0x20);
        })) {
      named = ok;
    } else if (name == "*") {
      wildcard = ok;
    }
  }
  return named ? named : wildcard;
}

}  // namespace

TContentCoding::TKind TContentCoding::Best(std::string_view acceptEncoding) {
  // A coding that is not mentioned counts as refused, so an empty header gives identity.
  if (Accepts(acceptEncoding, "br").value_or(false)) return brotli;
  if (Accepts(acceptEncoding, "gzip").value_or(false)) return gzip;
  return identity;
}

std::string_view TContentCoding::Name(TKind kind) {
  switch (kind) {
    case brotli: return "br";
    case gzip: return "gzip";
    case identity: break;
  }
  return {};
}

}  // namespace web
