// Decompression of a layer on a thread of its own, so that inflating overlaps with parsing the
// archive and writing the image. Internal to the archive module.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace boxhaven::archive {

class DecompressorThread {
 public:
  enum class Codec { gzip, zstd };

  /// Starts decompressing `fd` (not taken over; it must outlive this object).
  DecompressorThread(int fd, Codec codec);
  ~DecompressorThread();
  DecompressorThread(const DecompressorThread&) = delete;
  DecompressorThread& operator=(const DecompressorThread&) = delete;

  /// The next piece of decompressed data, valid until the next call; empty at the end. Returns
  /// false on a failure, which error() then describes.
  bool next(std::span<const std::byte>& out);
  std::string error() const;

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kChunks = 4;

  // Bytes left uninitialised when allocated: a layer of a few bytes then touches a few pages of
  // its buffers, not megabytes (an image may list thousands of small layers).
  class Buffer {
   public:
    Buffer() = default;
    explicit Buffer(std::size_t n) { resize(n); }
    void resize(std::size_t n) {
      bytes_.reset(new std::byte[n]);
      size_ = n;
    }
    std::byte* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::byte& operator[](std::size_t i) { return bytes_[i]; }

   private:
    std::unique_ptr<std::byte[]> bytes_;
    std::size_t size_ = 0;
  };

  struct Chunk {
    Buffer data;
    std::size_t size = 0;
  };

  void run();
  void runGzip();
  void runZstd();
  // Producer side: a free chunk to fill (null when stopping), and handing it over (an empty
  // chunk is recycled instead).
  Chunk* acquire();
  void publish(Chunk* chunk);
  void finish(std::string error);
  // Reads input; returns bytes read, 0 at the end; throws std::runtime_error on failure.
  std::size_t readInput(std::byte* buf, std::size_t size);

  int fd_;
  Codec codec_;
  std::vector<Chunk> chunks_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk*> free_;     // guarded by mutex_
  std::deque<Chunk*> filled_;   // guarded by mutex_
  Chunk* handedOut_ = nullptr;  // consumer side only
  bool done_ = false;           // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  std::string error_;           // guarded by mutex_
  std::thread thread_;
};

}  // namespace boxhaven::archive
