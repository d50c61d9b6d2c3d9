/*
 * Compares an error with a fixed list of codes from Asio and Beast; Fail logs only what is not on
 * it.
 */
#include "network/fail.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <string>

#include "logger/kelvoran_logger.hpp"

namespace kelvoran::network {
namespace asio = boost::asio;
namespace beast = boost::beast;

// operation_aborted is what a pending read or write gets when the session closes its own socket.
bool ExpectedEnd(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == beast::websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

void Fail(const boost::system::error_code& ec, std::string_view what) {
  if (!ec || ExpectedEnd(ec)) return;
  logger::Log().Error(std::string(what) + ec.message());
}

}  // namespace kelvoran::network
