#include "websocket/robot_handshake.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket.hpp>
#include <string_view>

#include "asio/as_tuple.hpp"
#include "relay/proxy_gate.hpp"
#include "websocket/web_socket.hpp"

namespace velkor::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Present, visible ASCII, and equal to `expected` ignoring ASCII case.
bool header_is(const beast::websocket::response_type& answer, http::field name,
               std::string_view expected) {
  auto found = answer.find(name);
  if (found == answer.end()) return false;
  auto value = found->value();
  return is_visible_ascii(value) && beast::iequals(value, expected);
}

// Whether a handshake failure came after the robot's answer had begun as HTTP: Beast's own
// refusals of the answer, and a head whose status line was read but whose header fields
// Beast's parser refuses (a Connection value such as "Upgrade;x", say). Everything else
// (no connection, no reply, bytes that do not start an HTTP answer) means no answer came.
bool is_refused_answer(boost::system::error_code ec) {
  if (ec == beast::websocket::condition::handshake_failed) return true;
  if (ec.category() != make_error_code(http::error::bad_value).category()) return false;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_obs_fold:
    case http::error::header_limit:
      return true;
    default:
      return false;
  }
}

// What followed the handshake answer among the bytes read during the handshake: the answer
// is a head without a body, and Beast's parser finds its end as the handshake did.
std::string bytes_after_answer(const std::string& read) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(read.size() + 1));
  boost::system::error_code ec;
  std::size_t head = parser.put(asio::buffer(read), ec);
  return read.substr(std::min(head, read.size()));
}

}  // namespace

std::string host_header(const RobotTarget& robot) {
  std::string host = relay::robot_host_text(robot.ip);
  if (robot.port != 80) host += ":" + std::to_string(robot.port);
  return host;
}

std::string connection_url(const RobotTarget& robot) {
  return relay::robot_url("http", robot.ip, robot.port, robot.target);
}

bool is_strict_handshake_answer(const beast::websocket::response_type& answer) {
  if (answer.result() != http::status::switching_protocols) return false;
  if (!header_is(answer, http::field::connection, "upgrade")) return false;
  if (!header_is(answer, http::field::upgrade, "websocket")) return false;
  auto accept = answer.find(http::field::sec_websocket_accept);
  if (accept == answer.end() || !is_visible_ascii(accept->value())) return false;
  return answer.find(http::field::sec_websocket_protocol) == answer.end();
}

asio::awaitable<std::expected<UpgradedConnection, HandshakeFailure>> open_robot_socket(
    const velkor::http::SharedRobotClient& robot_client, RobotTarget robot) {
  auto connected = co_await robot_client->connect(connection_url(robot));
  if (!connected) co_return std::unexpected(HandshakeFailure::Request);

  WebSocket socket(std::move(*connected));
  // What an HTTP client with its defaults sends besides the handshake headers: Host from
  // the address (set by Beast) and Accept "*/*"; no User-Agent of Beast's own.
  socket.set_option(
      beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
        request.erase(http::field::user_agent);
        request.set(http::field::accept, "*/*");
      }));
  beast::websocket::response_type answer;
  socket.next_layer().keep_reads();
  auto [ec] = co_await socket.async_handshake(answer, host_header(robot), robot.target, AS_TUPLE);
  if (ec) {
    // An answer that arrived and was refused is the robot declining the WebSocket; a
    // failure before any answer is the request failing.
    co_return std::unexpected(is_refused_answer(ec) ? HandshakeFailure::Upgrade
                                                    : HandshakeFailure::Request);
  }
  if (!is_strict_handshake_answer(answer)) co_return std::unexpected(HandshakeFailure::Upgrade);
  // Named, not a braced temporary in the co_return: g++ 12 destroys those twice.
  UpgradedConnection opened{socket.next_layer().next_layer().release_socket(),
                            bytes_after_answer(socket.next_layer().take_kept_reads())};
  co_return std::move(opened);
}

}  // namespace velkor::websocket
