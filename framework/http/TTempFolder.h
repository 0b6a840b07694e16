#pragma once
// The temp folder, served read-only under /temp/: a name from a URL reaches a regular file
// inside the folder or nothing. No listing, no way out (.., encoded dots or slashes,
// absolute names, symbolic links that leave the folder, NUL).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace web {

class TTempFolder {
 public:
  // The folder must exist.
  explicit TTempFolder(const std::filesystem::path& folder);

  // Served: a file is open; BadName: a name that is not allowed; Missing: nothing to serve.
  enum class TOutcome : unsigned char { Served, BadName, Missing };

  // A file opened for serving; the descriptor closes with it unless released.
  class TResult {
   public:
    TResult(TOutcome outcome) : outcome(outcome) {}
    TResult(int fd, std::uint64_t size, std::string contentType);
    TResult(TResult&& other) noexcept;
    TResult& operator=(TResult&&) = delete;
    ~TResult();
    // Hands the descriptor to the caller, who closes it.
    int Release();

    TOutcome outcome = TOutcome::Missing;
    int fd = -1;
    std::uint64_t size = 0;
    std::string contentType;
  };

  // encodedName: the URL path after "/temp/", still percent-encoded, without the query.
  // Opens and checks the file, reads nothing: the body is streamed by the caller.
  TResult Open(std::string_view encodedName) const;

  // The relative name the URL asks for, or nothing when it is not an allowed name.
  static std::optional<std::string> DecodeName(std::string_view encodedName);

 private:
  std::optional<std::string> Resolve(const std::string& name) const;

  std::string root_;  // canonical, without a trailing slash
};

}  // namespace web
