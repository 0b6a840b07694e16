#pragma once
// The two HTML pages the server writes: the session page (the client's page.html template
// filled in) and the root page that sends a browser on to the session page with its query.
#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace web {

class TPageShell {
 public:
  // The paths come from the route table, the base path included: pagePath is the session
  // page's ("/m"), assetsPath the folder of the embedded files ("/client/").
  // page.html with {{title}}, {{assets}} and {{boot}} filled in; throws if it is missing.
  static std::string SessionPage(std::string_view title, const boost::json::value& boot, std::string_view assetsPath);
  // The page for "/": its script goes on to pagePath + the same query; a link does without script.
  static std::string RootPage(std::string_view title, std::string_view query, std::string_view pagePath);
  // The Content-Security-Policy source of the root page's one inline script.
  static std::string RootScriptSource(std::string_view pagePath);
  // Where the embedded files are served, versioned by their content: assetsPath + "<hash>".
  static std::string AssetBase(std::string_view assetsPath);

  static std::string EscapeHtml(std::string_view text);
  // JSON safe inside <script>: no "<", ">", "&" or line separators as themselves.
  static std::string ScriptJson(const boost::json::value& value);
};

}  // namespace web
