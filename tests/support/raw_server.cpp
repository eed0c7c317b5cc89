/*
 * Runs a loopback TCP server on plain sockets: the constructor binds and starts serve on
 * acceptor_, and serve gives each accepted connection a thread of its own. mu_ guards heads_, fds_
 * and threads_ while connections are being accepted. Descriptors stay open in fds_ until the
 * destructor, which ends accepting first, then unblocks and joins the connection threads, and
 * closes last.
 */
#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zarn::testing {

RawServer::RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // Port 0 in the zeroed address lets the kernel pick a free port; getsockname then overwrites a
  // with the one chosen.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // mu_ must be free here, since a connection thread may still take it to record its head. Closing
  // waits for the joins, so no thread can use a descriptor number that has been given out again.
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawServer::heads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

bool RawServer::send_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t k = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    at += size_t(k);
  }
  return true;
}

void RawServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) return;
        head.append(buf, size_t(k));
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      // head may run past the blank line when the same recv brought body bytes; heads_ got only
      // the part before it.
      behaviour_(fd, head);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

}  // namespace zarn::testing
