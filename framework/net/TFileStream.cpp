#include "net/TFileStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace web {

namespace {

// Memory one streamed answer holds: large enough for few system calls, small enough that
// hundreds of slow downloads cost a few megabytes.
constexpr std::size_t kChunkSize = 64 * 1024;

}  // namespace

TFileStream::TFileStream(int fd, std::uint64_t size, boost::asio::thread_pool::executor_type files)
    : fd_(fd), size_(size), files_(std::move(files)) {}

TFileStream::~TFileStream() { ::close(fd_); }

bool TFileStream::ReadChunk() {
  if (buffer_.empty()) buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, size_)));
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), Left()));
  filled_ = 0;
  while (filled_ < want) {
    ssize_t n = ::pread(fd_, buffer_.data() + filled_, want - filled_, static_cast<off_t>(offset_ + filled_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled_ += static_cast<std::size_t>(n);
  }
  offset_ += filled_;
  return true;
}

}  // namespace web
