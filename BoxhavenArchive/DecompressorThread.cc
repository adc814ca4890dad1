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
  std::lock_guard lock(mutex_);
  if (chunk->size == 0) {
    // Nothing decoded this round: the chunk goes back to the free list unseen by the reader.
    free_.push_back(chunk);
    return;
  }
  filled_.push_back(chunk);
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
  Buffer in(ZSTD_DStreamInSize() * 8);
  ZSTD_inBuffer inb{in.data(), 0, 0};
  std::size_t last = 1;  // 0 once every frame so far is complete and flushed
  bool eof = false;
  bool sawInput = false;
  for (;;) {
    Chunk* chunk = acquire();
    if (!chunk) return;
    ZSTD_outBuffer outb{chunk->data.data(), chunk->data.size(), 0};
    bool ended = false;
    while (outb.pos < outb.size) {
      if (inb.pos == inb.size && !eof) {
        inb.size = readInput(in.data(), in.size());
        inb.pos = 0;
        eof = inb.size == 0;
        sawInput = sawInput || !eof;
      }
      if (inb.pos == inb.size && eof && last == 0) {
        ended = true;
        break;
      }
      // Called also with no input left: the decoder may still hold output.
      const std::size_t outBefore = outb.pos;
      const std::size_t inBefore = inb.pos;
      last = ZSTD_decompressStream(stream.get(), &outb, &inb);
      if (ZSTD_isError(last)) {
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(last));
      }
      if (outb.pos == outBefore && inb.pos == inBefore && eof) {
        throw std::runtime_error(sawInput ? "zstd: truncated input" : "zstd: empty input");
      }
    }
    chunk->size = outb.pos;
    publish(chunk);
    if (ended) return;
  }
}

#ifdef BOXHAVEN_HAVE_ISAL
void DecompressorThread::runGzip() {
  auto state = std::make_unique_for_overwrite<inflate_state>();
  isal_inflate_init(state.get());
  Buffer in(kChunk);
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
      if (state->avail_in < 2 && !eof) {
        // Refill, keeping a lone leftover byte (it may be half of the next member's magic).
        const std::uint32_t keep = state->avail_in;
        if (keep) in[0] = static_cast<std::byte>(*state->next_in);
        const std::size_t n = readInput(in.data() + keep, in.size() - keep);
        eof = n == 0;
        state->next_in = reinterpret_cast<std::uint8_t*>(in.data());
        state->avail_in = static_cast<std::uint32_t>(keep + n);
      }
      if (!memberOpen) {
        // Another member may follow (concatenated gzip); anything else after a member is
        // trailing data, ignored as gzip -d does.
        const bool magic =
            state->avail_in >= 2 && state->next_in[0] == 0x1F && state->next_in[1] == 0x8B;
        if (!magic) {
          if (!sawMember) throw std::runtime_error("gzip: not in gzip format");
          ended = true;
          break;
        }
        std::uint8_t* nextIn = state->next_in;
        const std::uint32_t availIn = state->avail_in;
        std::uint8_t* nextOut = state->next_out;
        const std::uint32_t availOut = state->avail_out;
        // total_out restarts too: each member's trailer checks its own length.
        isal_inflate_reset(state.get());
        state->crc_flag = ISAL_GZIP;
        state->next_in = nextIn;
        state->avail_in = availIn;
        state->next_out = nextOut;
        state->avail_out = availOut;
        memberOpen = true;
        sawMember = true;
      }
      const std::uint32_t outBefore = state->avail_out;
      const std::uint32_t inBefore = state->avail_in;
      const int rc = isal_inflate(state.get());
      if (rc < 0) {
        throw std::runtime_error("gzip: invalid compressed data (" + std::to_string(rc) + ")");
      }
      if (state->block_state == ISAL_BLOCK_FINISH) {
        memberOpen = false;
        continue;
      }
      if (state->avail_out == outBefore && state->avail_in == inBefore) {
        // No progress: the input ended inside the member (or the inflater is stuck).
        if (eof || state->avail_in >= 2) throw std::runtime_error("gzip: truncated input");
      }
    }
    chunk->size = chunk->data.size() - state->avail_out;
    publish(chunk);
    if (ended) return;
  }
}
#else
void DecompressorThread::runGzip() { throw std::runtime_error("gzip: not built in"); }
#endif

}  // namespace boxhaven::archive
