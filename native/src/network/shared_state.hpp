// What the listener and every connection of one server share: the options, the
// request handler, and the set of open connections that a stop closes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <functional>
#include <mutex>

#include "network/server.hpp"

namespace kelvoran::network {

// A connection the server can close from outside.
class Peer {
 public:
  virtual ~Peer() = default;
  // Any thread: ends the connection soon; it leaves the set once it has ended.
  virtual void Close() = 0;
};

class SharedState {
 public:
  SharedState(ServerOptions o, AsyncHttpHandler h) : options(std::move(o)), handler(std::move(h)) {}

  const ServerOptions options;
  const AsyncHttpHandler handler;

  // False once the server stops: the connection must close itself.
  bool Join(Peer* peer, std::weak_ptr<Peer> weak);
  void Leave(Peer* peer);
  // Closes every connection and waits until each has left.
  void CloseAllAndWait();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  std::size_t Count() const;

  // The listener's side of the connection limit: true when there is room for
  // one more; otherwise `resume` is called (once, from a connection that ends)
  // when there is.
  bool RoomOrWait(std::function<void()> resume);

 private:
  mutable std::mutex mu_;
  std::function<void()> resume_;
  std::condition_variable empty_;
  std::map<Peer*, std::weak_ptr<Peer>> peers_;
  std::atomic<bool> stopping_{false};
};

}  // namespace kelvoran::network
