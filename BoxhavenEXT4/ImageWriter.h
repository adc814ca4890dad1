// Buffered writer over the image file. Fills one buffer while a thread of its own writes the
// previous ones, so copying into the page cache overlaps with reading the layer. Internal to
// the ext4 module.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace boxhaven::ext4 {

class ImageWriter {
 public:
  static constexpr std::size_t kCapacity = 1 << 20;
  static constexpr std::size_t kBuffers = 3;

  ImageWriter();
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  /// Starts writing to `fd` (not owned).
  void attach(int fd, std::string path);
  std::uint64_t position() const { return start_ + length_; }
  /// Bytes past `limit` are refused: handing them off throws Formatter::Error::imageTooLarge.
  void setLimit(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t limit() const { return limit_; }
  void write(const void* data, std::size_t size);
  void zeros(std::size_t size);
  /// Pads with zeros up to the next multiple of `blockSize`.
  void align(std::uint32_t blockSize);
  void seek(std::uint64_t offset);
  /// Free space at the end of the current buffer (handed off first when it is full).
  std::span<std::byte> space();
  void commit(std::size_t size) { length_ += size; }
  /// Hands the buffered bytes to the writing thread. Rethrows an earlier write failure.
  void flush();
  /// Flushes and waits until everything is in the file. Rethrows a write failure.
  void drain();
  /// Stops the writing thread (pending writes are finished first); idempotent.
  void shutdown() noexcept;

 private:
  struct Job {
    std::vector<std::byte>* buffer;
    std::uint64_t offset;
    std::size_t length;
  };
  void run();
  void rethrowFailure();

  int fd_ = -1;
  std::string path_;
  std::vector<std::vector<std::byte>> pool_;
  std::vector<std::byte>* current_ = nullptr;  // caller's thread only
  std::uint64_t start_ = 0;                    // caller's thread only
  std::size_t length_ = 0;                     // caller's thread only
  std::uint64_t limit_ = UINT64_MAX;           // caller's thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;                      // guarded by mutex_
  std::deque<std::vector<std::byte>*> free_;  // guarded by mutex_
  bool busy_ = false;                         // guarded by mutex_: a job is being written
  bool stopping_ = false;                     // guarded by mutex_
  std::exception_ptr failure_;                // guarded by mutex_
  std::thread thread_;
};

}  // namespace boxhaven::ext4
