#pragma once
// A file sent as a body in chunks: each chunk is read on the file pool, never on a network
// thread, into one buffer that the connection writes before asking for the next. A slow
// reader holds one chunk of memory and no thread.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace web {

class TFileStream : public std::enable_shared_from_this<TFileStream> {
 public:
  using Done = std::function<void(bool ok, std::string_view chunk)>;

  // Takes the open descriptor; size is what the answer's Content-Length promised.
  TFileStream(int fd, std::uint64_t size, boost::asio::thread_pool::executor_type files);
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  std::uint64_t Size() const { return size_; }
  std::uint64_t Left() const { return size_ - offset_; }

  // Reads the next chunk on the file pool and calls done on back. ok is false when the file
  // ended early or could not be read: the promised length cannot be kept. The chunk stays
  // valid until the next call.
  template <class Executor>
  void ReadNext(Executor back, Done done) {
    boost::asio::post(files_, [self = shared_from_this(), back, done = std::move(done)]() mutable {
      bool ok = self->ReadChunk();
      boost::asio::post(back, [self, ok, done = std::move(done)] {
        done(ok, std::string_view(self->buffer_.data(), self->filled_));
      });
    });
  }

 private:
  bool ReadChunk();

  const int fd_;
  const std::uint64_t size_;
  std::uint64_t offset_ = 0;
  boost::asio::thread_pool::executor_type files_;
  std::vector<char> buffer_;
  std::size_t filled_ = 0;
};

}  // namespace web
