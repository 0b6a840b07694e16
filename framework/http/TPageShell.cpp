/*
 * Turns strings and JSON into page text, keeping no state between calls. For the session page, the
 * embedded template goes through Fill, which escapes the title itself but inserts the asset base
 * and boot data as given, so the boot data passes through ScriptJson first. The root page and its
 * policy source both take their script from RootScript, because the browser runs it only if the
 * hash matches its exact bytes.
 */
#include "http/TPageShell.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "client/TClientAssets.h"

namespace web {

namespace {

// The root page's one script; the page's path is a plain path (checked at start), safe in a string.
std::string RootScript(std::string_view pagePath) {
  // The query is read in the browser, not written here, so one path gives one script and one hash
  // whatever the request.
  return "location.replace(\"" + std::string(pagePath) + "\" + location.search);";
}

// One pass over the template: a filled-in value is never read again as a placeholder.
std::string Fill(std::string_view page, std::string_view title, std::string_view assets, std::string_view boot) {
  std::string out;
  out.reserve(page.size() + boot.size());
  while (!page.empty()) {
    std::size_t open = page.find("{{");
    // With no placeholder left, open is npos and this appends the whole rest.
    out.append(page.substr(0, open));
    if (open == std::string_view::npos) break;
    page.remove_prefix(open);
    if (page.starts_with("{{title}}")) {
      out += TPageShell::EscapeHtml(title);
      page.remove_prefix(9);
    } else if (page.starts_with("{{assets}}")) {
      out += assets;
      page.remove_prefix(10);
    } else if (page.starts_with("{{boot}}")) {
      out += boot;
      page.remove_prefix(8);
    } else {
      // An unknown placeholder stays as text: only its braces are passed over, so "{{x}}" comes
      // out unchanged.
      out += "{{";
      page.remove_prefix(2);
    }
  }
  return out;
}

}  // namespace

std::string TPageShell::AssetBase(std::string_view assetsPath) {
  return std::string(assetsPath) + std::string(client::TClientAssets::BuildHash());
}

std::string TPageShell::SessionPage(std::string_view title, const boost::json::value& boot, std::string_view assetsPath) {
  const client::TAsset* page = client::TClientAssets::Find("page.html");
  if (!page) throw std::runtime_error("the page template page.html is not embedded");
  return Fill(page->bytes, title, AssetBase(assetsPath), ScriptJson(boot));
}

std::string TPageShell::RootPage(std::string_view title, std::string_view query, std::string_view pagePath) {
  std::string target(pagePath);
  // Still raw here; EscapeHtml makes it fit for the href below.
  if (!query.empty()) target += "?" + std::string(query);
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
         EscapeHtml(title) + "</title><script>" + RootScript(pagePath) +
         "</script></head>\n<body><p><a href=\"" + EscapeHtml(target) + "\">Open the application</a></p></body></html>\n";
}

std::string TPageShell::RootScriptSource(std::string_view pagePath) {
  std::string script = RootScript(pagePath);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha256(), nullptr);
  // A SHA-256 digest has 32 bytes: 4 * (34 / 3) + 1 = 45, which is 44 characters and the NUL that
  // EVP_EncodeBlock appends. The resize below drops the NUL.
  std::string base64(4 * ((size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(size));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

std::string TPageShell::EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TPageShell::ScriptJson(const boost::json::value& value) {
  std::string json = boost::json::serialize(value);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    // In JSON these characters occur only inside strings, so the escapes parse back to the same
    // values.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (json.compare(i, 3, "\xE2\x80\xA8") == 0 || json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      // U+2028 and U+2029 end a line in older script parsers.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // With the loop's own step, this passes all three UTF-8 bytes of the separator.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace web
