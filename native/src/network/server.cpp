// The server: one io_context on a fixed set of threads, the listener, and the
// state every connection shares.
#include "network/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "network/listener.hpp"
#include "network/shared_state.hpp"

namespace kelvoran::network {
namespace asio = boost::asio;

namespace {
// A handler that answers at once, as an asynchronous one that replies before it returns.
AsyncHttpHandler Immediate(HttpHandler handler) {
  return [handler = std::move(handler)](HttpRequest request, HttpReply reply) { reply(handler(std::move(request))); };
}
}  // namespace

struct Server::Impl {
  Impl(ServerOptions options, AsyncHttpHandler handler)
      : threads(std::max(1u, options.threads)),
        state(std::make_shared<SharedState>(std::move(options), std::move(handler))),
        ioc(static_cast<int>(threads)),
        listener(std::make_shared<Listener>(ioc, state)) {}

  const unsigned threads;
  std::shared_ptr<SharedState> state;
  asio::io_context ioc;
  std::shared_ptr<Listener> listener;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> running;
  unsigned short port = 0;
  bool listening = false;
  bool stopped = false;
};

Server::Server(ServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), Immediate(std::move(handler)))) {}

Server::Server(ServerOptions options, AsyncHttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Stop(); }

Result<unsigned short> Server::Listen() {
  auto port = impl_->listener->Open();
  if (!port.ok()) return port.error();
  impl_->port = *port;
  impl_->listening = true;
  return *port;
}

void Server::Run() {
  // Without a successful Listen, on a second call, or after Stop, this does nothing.
  if (!impl_->listening || !impl_->running.empty() || impl_->stopped) return;
  // Keeps ioc.run() from returning, and its thread from ending, in a moment without pending work.
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->listener->Run();
  for (unsigned i = 0; i < impl_->threads; ++i) {
    impl_->running.emplace_back([ioc = &impl_->ioc] { ioc->run(); });
  }
}

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->running.empty()) return;
  // This only posts the stop, so a connection may still be accepted meanwhile; once
  // CloseAllAndWait has set its flag, Join turns such a latecomer away. The threads must still be
  // running here, because they carry out the closing that CloseAllAndWait waits for.
  impl_->listener->Stop();
  // Every connection is closed, and every WebSocket handler has heard it, before the threads stop.
  impl_->state->CloseAllAndWait();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->running) t.join();
  impl_->running.clear();
}

// Stays 0 until Listen has succeeded.
unsigned short Server::Port() const { return impl_->port; }

std::size_t Server::Connections() const { return impl_->state->Count(); }

}  // namespace kelvoran::network
