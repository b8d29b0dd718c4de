// A tiny HTTP/1.1 server on a loopback port for the remote-lookup tests: one answer per connection,
// chosen by a handler from the request's path; every request line is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovrax::workbench::testing {

struct HttpAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // Complete "Name: value" lines without a line ending, which the server adds.
  std::vector<std::string> extraHeaders;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const std::string& target)>;
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  explicit LoopbackHttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The flag is set before the shutdown that ends a waiting accept, and the join keeps the members
  // alive until the loop has left them.
  ~LoopbackHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // Connections are served one after another, and the handler runs on this thread, so state it
  // shares with the test needs its own guarding.
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string target;
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters are taken from position
      // 4. A request without a space gives an empty target, which is still recorded and answered.
      if (auto sp = req.find(' '); sp != std::string::npos)
        target = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is sent, so a client holding its answer will find its target
        // in the list.
        targets_.push_back(target);
      }
      HttpAnswer a = handler_(target);
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.contentType +
                        "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
      for (const auto& h : a.extraHeaders) out += h + "\r\n";
      out += "\r\n" + a.body;
      size_t off = 0;
      while (off < out.size()) {
        // One write may take only part of the answer, so the loop goes on from the offset reached.
        ssize_t n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace tovrax::workbench::testing
