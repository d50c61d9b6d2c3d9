#include "network/listener.hpp"

#include <boost/asio/post.hpp>

#include "network/fail.hpp"
#include "network/http_session.hpp"

namespace kelvoran::network {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
}  // namespace

boost::system::error_code ListenOnFirstFreePort(tcp::acceptor& acceptor, const asio::ip::address& address,
                                                unsigned short first, unsigned short last) {
  boost::system::error_code ec;
  // The counter is wider than a port: with last at 65535, a 16-bit one would wrap to 0 and never
  // end the loop. The second condition gives first one try even when last is below it.
  for (unsigned port = first; port <= last || port == first; ++port) {
    boost::system::error_code ignored;
    // A port that failed at bind or listen leaves the acceptor open, and an open acceptor cannot
    // be opened again.
    if (acceptor.is_open()) acceptor.close(ignored);
    ec = {};
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec || first == 0) break;
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

Listener::Listener(asio::io_context& ioc, std::shared_ptr<SharedState> state)
    : ioc_(ioc), state_(std::move(state)), strand_(asio::make_strand(ioc)), acceptor_(strand_), retry_(strand_) {}

Result<unsigned short> Listener::Open() {
  const ServerOptions& o = state_->options;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) return Error("invalid listen address " + o.host);
  if (const auto failed = ListenOnFirstFreePort(acceptor_, address, o.first_port, o.last_port)) {
    return Error(failed.message(), std::error_code(failed));
  }
  return acceptor_.local_endpoint().port();
}

void Listener::Run() {
  asio::post(strand_, [self = shared_from_this()] { self->DoAccept(); });
}

void Listener::Stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
  });
}

void Listener::DoAccept() {
  if (stopped_) return;
  // At the connection limit: accept again once a connection has ended.
  const bool room = state_->RoomOrWait([weak = weak_from_this()] {
    if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->DoAccept(); });
  });
  if (!room) return;
  acceptor_.async_accept(asio::make_strand(ioc_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                              tcp::socket socket) {
    self->OnAccept(ec, std::move(socket));
  });
}

void Listener::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  // An accept may already have succeeded when Stop ran; its socket is then closed by its
  // destructor.
  if (ec == asio::error::operation_aborted || stopped_) return;
  if (ec) {
    if (!failing_) Fail(ec, state_->options.failures.accept);
    failing_ = true;
    retry_.expires_after(kAcceptRetryPause);
    retry_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      // Stop's cancel ends the wait with an error. If the wait had already expired, DoAccept still
      // sees stopped_.
      if (!e) self->DoAccept();
    });
    return;
  }
  failing_ = false;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // small answers leave at once
  std::make_shared<HttpSession>(std::move(socket), state_)->Run();
  DoAccept();
}

}  // namespace kelvoran::network
