// A real gRPC server standing in for the guest agent: it serves the agent's service on one end of
// a socketpair, records every request's bytes as they came off the wire, and answers each method
// with scripted messages and a scripted status.
#pragma once

#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace boxhaven::testing {

class RecordingAgent {
 public:
  struct Call {
    std::string method;   // "Mount", "WaitProcess", ...
    std::string request;  // the request message's bytes
  };

  struct Reply {
    std::vector<std::string> messages{std::string()};  // one empty response by default
    grpc::Status status = grpc::Status::OK;
    bool hang = false;  // never answer; the call ends only when cancelled
  };

  RecordingAgent() {
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    if (!server_) throw std::runtime_error("cannot start the test agent server");
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    // The server side polls the descriptor; a blocking one stalls every call.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    serverFd_ = fds[1];
    clientFd_ = fds[0];
    grpc::AddInsecureChannelFromFd(server_.get(), serverFd_);
  }

  ~RecordingAgent() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    if (clientFd_ >= 0) ::close(clientFd_);
  }

  /// The client end; whoever takes it owns it.
  int takeClientFd() {
    const int fd = clientFd_;
    clientFd_ = -1;
    return fd;
  }

  /// Queues the answer to the next call of `method`; unscripted calls get one empty message, OK.
  void script(const std::string& method, Reply reply) {
    std::lock_guard lock(mutex_);
    scripts_[method].push_back(std::move(reply));
  }
  void answer(const std::string& method, std::vector<std::string> messages,
              grpc::Status status = grpc::Status::OK) {
    Reply reply;
    reply.messages = std::move(messages);
    reply.status = std::move(status);
    script(method, std::move(reply));
  }
  void fail(const std::string& method, grpc::Status status) {
    answer(method, {}, std::move(status));
  }
  void hang(const std::string& method) {
    Reply reply;
    reply.hang = true;
    script(method, std::move(reply));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call.method);
    return out;
  }

  /// The one recorded request; fails the test setup when there is not exactly one call.
  Call onlyCall() const {
    auto all = calls();
    if (all.size() != 1) {
      throw std::runtime_error("expected one call, got " + std::to_string(all.size()));
    }
    return all.front();
  }

  /// Waits until `n` calls have arrived.
  bool waitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

  /// Breaks the connection as a stopped machine would: both directions die at once.
  void breakConnection() { ::shutdown(serverFd_, SHUT_RDWR); }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingAgent& owner, grpc::GenericCallbackServerContext* context) : owner_(owner) {
      const std::string& path = context->method();
      method_ = path.substr(path.rfind('/') + 1);
      StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
        return;
      }
      std::vector<grpc::Slice> slices;
      (void)in_.Dump(&slices);
      std::string bytes;
      for (const auto& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      reply_ = owner_.record(method_, std::move(bytes));
      if (reply_.hang) {
        std::lock_guard lock(mutex_);
        hanging_ = true;
        if (cancelled_) finishLocked(grpc::Status::CANCELLED);
        return;
      }
      writeNext();
    }

    void OnWriteDone(bool ok) override {
      if (!ok) {
        finish(grpc::Status::CANCELLED);
        return;
      }
      writeNext();
    }

    void OnCancel() override {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      if (hanging_) finishLocked(grpc::Status::CANCELLED);
    }

    void OnDone() override { delete this; }

   private:
    void writeNext() {
      if (next_ < reply_.messages.size()) {
        grpc::Slice slice(reply_.messages[next_++]);
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&out_);
      } else {
        finish(reply_.status);
      }
    }
    void finish(const grpc::Status& status) {
      std::lock_guard lock(mutex_);
      finishLocked(status);
    }
    void finishLocked(const grpc::Status& status) {
      if (finished_) return;
      finished_ = true;
      Finish(status);
    }

    RecordingAgent& owner_;
    std::string method_;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
    Reply reply_;
    size_t next_ = 0;
    std::mutex mutex_;
    bool hanging_ = false;    // guarded by mutex_
    bool cancelled_ = false;  // guarded by mutex_
    bool finished_ = false;   // guarded by mutex_
  };

  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(RecordingAgent& owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
      return new Reactor(owner_, context);
    }

   private:
    RecordingAgent& owner_;
  };

  Reply record(const std::string& method, std::string bytes) {
    std::lock_guard lock(mutex_);
    calls_.push_back({method, std::move(bytes)});
    arrived_.notify_all();
    auto& queue = scripts_[method];
    if (queue.empty()) return Reply{};
    Reply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }

  Service service_{*this};
  std::unique_ptr<grpc::Server> server_;
  int serverFd_ = -1;
  int clientFd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Call> calls_;                           // guarded by mutex_
  std::map<std::string, std::deque<Reply>> scripts_;  // guarded by mutex_
};

}  // namespace boxhaven::testing
