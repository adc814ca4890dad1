#include "BoxhavenArchive/DecompressorThread.h"

#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#ifdef BOXHAVEN_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace boxhaven::archive {

DecompressorThread::DecompressorThread(int fd, Codec codec)
    : fd_(fd), codec_(codec), chunks_(kChunks) {
  for (auto& c : chunks_) {
    c.data.resize(kChunk);
    free_.push_back(&c);
  }
  thread_ = std::thread([this] { run(); });
}

DecompressorThread::~DecompressorThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool DecompressorThread::next(std::span<const std::byte>& out) {
  std::unique_lock lock(mutex_);
  if (handedOut_) {
    free_.push_back(handedOut_);
    handedOut_ = nullptr;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return !filled_.empty() || done_; });
  if (!filled_.empty()) {
    handedOut_ = filled_.front();
    filled_.pop_front();
    out = {handedOut_->data.data(), handedOut_->size};
    return true;
  }
  out = {};
  return error_.empty();
}

std::string DecompressorThread::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

DecompressorThread::Chunk* DecompressorThread::acquire() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !free_.empty() || stopping_; });
  if (stopping_) return nullptr;
  Chunk* c = free_.front();
  free_.pop_front();
  c->size = 0;
  return c;
}

void DecompressorThread::publish(Chunk* chunk) {
  {
    std::lock_guard lock(mutex_);
    filled_.push_back(chunk);
  }
  changed_.notify_all();
}

void DecompressorThread::finish(std::string error) {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

std::size_t DecompressorThread::readInput(std::byte* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
  }
}

void DecompressorThread::run() {
  try {
    if (codec_ == Codec::gzip) {
      runGzip();
    } else {
      runZstd();
    }
    finish({});
  } catch (const std::exception& e) {
    finish(e.what());
  }
}

void DecompressorThread::runZstd() {
  struct Free {
    void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
  };
  std::unique_ptr<ZSTD_DStream, Free> stream(ZSTD_createDStream());
  if (!stream) throw std::runtime_error("zstd: cannot create a stream");
  ZSTD_initDStream(stream.get());
  std::vector<std::byte> in(ZSTD_DStreamInSize() * 8);
  ZSTD_inBuffer inb{in.data(), 0, 0};
  std::size_t last = 1;  // 0 once a frame has ended exactly
  bool eof = false;
  bool sawInput = false;
  for (;;) {
    Chunk* chunk = acquire();
    if (!chunk) return;
    ZSTD_outBuffer outb{chunk->data.data(), chunk->data.size(), 0};
    while (outb.pos < outb.size) {
      if (inb.pos == inb.size) {
        if (eof) break;
        inb.size = readInput(in.data(), in.size());
        inb.pos = 0;
        if (inb.size == 0) {
          eof = true;
          break;
        }
        sawInput = true;
      }
      last = ZSTD_decompressStream(stream.get(), &outb, &inb);
      if (ZSTD_isError(last))
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(last));
    }
    chunk->size = outb.pos;
    if (chunk->size > 0) {
      publish(chunk);
    } else {
      std::lock_guard lock(mutex_);
      free_.push_back(chunk);
    }
    if (eof && inb.pos == inb.size && outb.pos < outb.size) {
      if (!sawInput) throw std::runtime_error("zstd: empty input");
      if (last != 0) throw std::runtime_error("zstd: truncated input");
      return;
    }
  }
}

#ifdef BOXHAVEN_HAVE_ISAL
void DecompressorThread::runGzip() {
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP;
  std::vector<std::byte> in(kChunk);
  bool eof = false;
  bool memberOpen = false;
  bool sawMember = false;
  for (;;) {
    Chunk* chunk = acquire();
    if (!chunk) return;
    state->next_out = reinterpret_cast<std::uint8_t*>(chunk->data.data());
    state->avail_out = static_cast<std::uint32_t>(chunk->data.size());
    bool ended = false;
    while (state->avail_out > 0) {
      if (state->avail_in == 0) {
        if (!eof) {
          std::size_t n = readInput(in.data(), in.size());
          state->next_in = reinterpret_cast<std::uint8_t*>(in.data());
          state->avail_in = static_cast<std::uint32_t>(n);
          eof = n == 0;
        }
        if (eof) {
          if (memberOpen) throw std::runtime_error("gzip: truncated input");
          ended = true;
          break;
        }
      }
      if (!memberOpen) {
        // Another member may follow (concatenated gzip); anything else after a member is
        // trailing data, ignored as gzip -d does.
        if (state->avail_in < 2) {
          if (!eof && state->avail_in == 1) {
            // Rare split of the magic across reads: keep the byte and read more.
            in[0] = static_cast<std::byte>(*state->next_in);
            std::size_t n = readInput(in.data() + 1, in.size() - 1);
            state->next_in = reinterpret_cast<std::uint8_t*>(in.data());
            state->avail_in = static_cast<std::uint32_t>(n + 1);
            if (n == 0) eof = true;
            continue;
          }
        }
        if (state->avail_in < 2 || state->next_in[0] != 0x1F || state->next_in[1] != 0x8B) {
          if (!sawMember) throw std::runtime_error("gzip: not in gzip format");
          state->avail_in = 0;
          eof = true;
          ended = true;
          break;
        }
        std::uint8_t* nextIn = state->next_in;
        std::uint32_t availIn = state->avail_in;
        std::uint8_t* nextOut = state->next_out;
        std::uint32_t availOut = state->avail_out;
        isal_inflate_reset(state.get());
        state->crc_flag = ISAL_GZIP;
        state->next_in = nextIn;
        state->avail_in = availIn;
        state->next_out = nextOut;
        state->avail_out = availOut;
        // total_out restarts: the member's trailer checks its own length.
        memberOpen = true;
        sawMember = true;
      }
      int rc = isal_inflate(state.get());
      if (rc < 0)
        throw std::runtime_error("gzip: invalid compressed data (" + std::to_string(rc) + ")");
      if (state->block_state == ISAL_BLOCK_FINISH) memberOpen = false;
    }
    chunk->size = chunk->data.size() - state->avail_out;
    if (chunk->size > 0) {
      publish(chunk);
    } else {
      std::lock_guard lock(mutex_);
      free_.push_back(chunk);
    }
    if (ended) return;
  }
}
#else
void DecompressorThread::runGzip() { throw std::runtime_error("gzip: not built in"); }
#endif

}  // namespace boxhaven::archive
