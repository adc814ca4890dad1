#include "BoxhavenEXT4/ImageWriter.h"

#include "BoxhavenEXT4/Formatter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace boxhaven::ext4 {

ImageWriter::ImageWriter() : pool_(kBuffers) {
  for (auto& b : pool_) b.resize(kCapacity);
  current_ = &pool_[0];
  for (std::size_t i = 1; i < pool_.size(); ++i) free_.push_back(&pool_[i]);
}

ImageWriter::~ImageWriter() { shutdown(); }

void ImageWriter::attach(int fd, std::string path) {
  fd_ = fd;
  path_ = std::move(path);
  thread_ = std::thread([this] { run(); });
}

void ImageWriter::shutdown() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ImageWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;  // stopping, and nothing left to write
    Job job = jobs_.front();
    jobs_.pop_front();
    busy_ = true;
    bool failed = failure_ != nullptr;
    lock.unlock();
    std::exception_ptr error;
    std::size_t done = 0;
    while (!failed && done < job.length) {
      ssize_t n = ::pwrite(fd_, job.buffer->data() + done, job.length - done,
                           static_cast<off_t>(job.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int code = n == 0 ? EIO : errno;
        error = std::make_exception_ptr(
            std::system_error(code, std::generic_category(), "pwrite(" + path_ + ")"));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    lock.lock();
    if (error && !failure_) failure_ = error;
    free_.push_back(job.buffer);
    busy_ = false;
    changed_.notify_all();
  }
}

void ImageWriter::rethrowFailure() {
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void ImageWriter::flush() {
  if (length_ == 0) {
    rethrowFailure();
    return;
  }
  // Checked where bytes leave the buffer: a cursor moved far ahead costs nothing until then.
  if (start_ + length_ > limit_) throw Formatter::Error::imageTooLarge(limit_);
  std::unique_lock lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
  jobs_.push_back({current_, start_, length_});
  changed_.notify_all();
  changed_.wait(lock, [&] { return !free_.empty(); });
  current_ = free_.front();
  free_.pop_front();
  start_ += length_;
  length_ = 0;
}

void ImageWriter::drain() {
  flush();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  if (failure_) std::rethrow_exception(failure_);
}

void ImageWriter::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::byte*>(data);
  while (size > 0) {
    if (length_ == kCapacity) flush();
    std::size_t n = std::min(size, kCapacity - length_);
    std::memcpy(current_->data() + length_, p, n);
    length_ += n;
    p += n;
    size -= n;
  }
}

void ImageWriter::zeros(std::size_t size) {
  while (size > 0) {
    if (length_ == kCapacity) flush();
    std::size_t n = std::min(size, kCapacity - length_);
    std::memset(current_->data() + length_, 0, n);
    length_ += n;
    size -= n;
  }
}

void ImageWriter::align(std::uint32_t blockSize) {
  std::uint64_t rest = position() % blockSize;
  if (rest == 0) return;
  if (length_ == 0) {
    start_ += blockSize - rest;  // nothing buffered: leave a hole, it reads as zeros
  } else {
    zeros(blockSize - rest);
  }
}

void ImageWriter::seek(std::uint64_t offset) {
  flush();
  start_ = offset;
}

std::span<std::byte> ImageWriter::space() {
  if (length_ == kCapacity) flush();
  return {current_->data() + length_, kCapacity - length_};
}

}  // namespace boxhaven::ext4
