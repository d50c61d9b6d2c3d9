// The listener: takes the first free port of a range and hands every accepted
// connection to an HttpSession. A failing accept (out of descriptors, say) is
// logged once and retried shortly; the listener stays. At the server's
// connection limit it stops accepting until a connection ends.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "network/shared_state.hpp"

namespace kelvoran::network {

// Opens `acceptor` on the first port of [first, last] of `address` that it can
// listen on (first 0: any free port). Ports held only by connections lingering
// in TIME_WAIT count as free; a port with another listener does not. Answers
// the last port's failure when none could be taken.
boost::system::error_code ListenOnFirstFreePort(boost::asio::ip::tcp::acceptor& acceptor,
                                                const boost::asio::ip::address& address, unsigned short first,
                                                unsigned short last);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& ioc, std::shared_ptr<SharedState> state);

  // Binds as the options say; answers the port taken.
  Result<unsigned short> Open();
  void Run();
  // Any thread: no more connections are accepted.
  void Stop();

 private:
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& ioc_;
  std::shared_ptr<SharedState> state_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;  // the acceptor and its timer
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  bool failing_ = false;  // the last accept failed: later failures are not logged again
  bool stopped_ = false;
};

}  // namespace kelvoran::network
