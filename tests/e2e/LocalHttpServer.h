// A small HTTP/1.1 server on 127.0.0.1 for end-to-end tests: fixed answers per path.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace corvex::e2e {

/// Listens on a free port of 127.0.0.1 from construction to destruction and answers each GET with
/// the response set for its path (404 with an empty body for unknown paths). One connection at a
/// time; every answer closes its connection.
class LocalHttpServer {
 public:
  struct Response {
    Response(int status = 200, std::string body = {}, std::chrono::milliseconds delay = {},
             std::string headers = {})
        : status(status), body(std::move(body)), delay(delay), headers(std::move(headers)) {}
    int status;
    std::string body;
    std::chrono::milliseconds delay;  // wait this long before answering
    std::string headers;              // extra header lines, each ending in "\r\n"
  };

  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  void route(const std::string& path, Response response);
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  /// How many requests have been answered (or started) so far.
  int requestCount() const { return requests_.load(); }

 private:
  void serve();
  void answer(int connection);

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex lock_;
  std::map<std::string, Response> routes_;  // guarded by lock_
  std::thread thread_;
};

}  // namespace corvex::e2e
