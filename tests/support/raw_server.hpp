#pragma once
/// A TCP server on 127.0.0.1 that answers with whatever bytes a test writes, for replies no
/// well-behaved HTTP server sends: silence, a body cut short, bytes dripped one at a time.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::testing {

/// Accepts connections on a free port; each one is read up to the end of the request's
/// headers and then handed to the behaviour, on a thread of its own. The destructor stops
/// listening, shuts every connection down (waking a behaviour blocked in a write) and
/// joins the threads.
class RawServer {
 public:
  /// Takes the connected socket and the request's head (request line and headers).
  /// Returning closes the connection.
  using Behaviour = std::function<void(int fd, const std::string& head)>;
  explicit RawServer(Behaviour behaviour);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  /// "http://127.0.0.1:PORT".
  std::string url() const;
  /// The heads of the requests received so far.
  std::vector<std::string> heads() const;
  /// Whether the server is stopping (a behaviour that waits should give up).
  bool stopping() const { return stop_; }

  /// Writes all of text, false once the peer is gone.
  static bool send_all(int fd, const std::string& text);

 private:
  void serve();
  Behaviour behaviour_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zarn::testing
