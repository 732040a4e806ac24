// The WebSocket relay between real clients and the robot stand-in on loopback: text in
// both directions, other messages dropped, the handshake sent to the robot and the checks
// on its answer, the ends of a relay, and its error events.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "asio/as_tuple.hpp"
#include "events/event_writer.hpp"
#include "http/robot_client.hpp"
#include "runtime/task_runtime.hpp"
#include "socket_harness.hpp"
#include "websocket/client_upgrade.hpp"
#include "websocket/relay.hpp"
#include "ws_standin.hpp"

namespace velkor::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using testing::TestClient;
using testing::WsAnswer;
using testing::WsStandin;

struct RelayWorld {
  relay::SharedProxyState state = relay::make_proxy_state();
  http::SharedRobotClient robot_client =
      *http::RobotClient::create(runtime::TaskRuntime::global().shards());
  WsStandin robot;
  // A port where nothing listens: bound, then released.
  std::uint16_t dead_port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
  }();
  std::atomic<std::uint16_t> robot_port{0};
};

RelayWorld& world() {
  static RelayWorld* instance = new RelayWorld();
  return *instance;
}

// What the relay route does once the gate allows: subscribe to the shutdown signal, 101,
// then the relay to the robot at the same target.
asio::awaitable<void> serve_relay(beast::tcp_stream stream, testing::UpgradeRequest request) {
  auto [events_tx, shutdown_rx] = [] {
    auto state = world().state->lock();
    return std::pair(state->events_tx, state->shutdown_tx.subscribe());
  }();
  if (!co_await write_switching_protocols(request, stream)) co_return;
  RobotTarget robot{*net::parse_ip("127.0.0.1"), world().robot_port.load(),
                    std::string(request.target())};
  UpgradedConnection client{stream.release_socket(), {}};
  co_await relay_to_robot(std::move(client), world().robot_client, std::move(robot),
                          std::move(events_tx), std::move(shutdown_rx));
}

std::uint16_t relay_port() {
  static const testing::UpgradeServer server(serve_relay);
  return server.port();
}

std::size_t open_relays() {
  return world().state->lock()->shutdown_tx.receiver_count();
}

// Generous: a relay whose client has gone ends once its task next runs, which on a loaded
// machine under a sanitizer may take many seconds.
constexpr auto WAIT_LIMIT = 60s;

bool wait_for_open_relays(std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (open_relays() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Stands in for the status sockets: every event of the relay, as JSON.
class EventWatch {
 public:
  EventWatch() : rx_(world().state->lock()->events_tx.subscribe()) {}
  std::optional<std::string> next() {
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    for (;;) {
      if (auto event = rx_.try_recv()) return *events::serialize_event(*event);
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool empty() { return !rx_.try_recv(); }

 private:
  sync::BroadcastReceiver<events::Event> rx_;
};

std::string error_event(const std::string& code, const std::string& message) {
  return R"({"type":"error","action":"raise","payload":{"error_code":")" + code +
         R"(","error_message":")" + message + R"(","payload":null}})";
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    world().robot.set_answer(WsAnswer::Accept);
    world().robot_port = world().robot.port();
    ASSERT_TRUE(wait_for_open_relays(0));
  }

  std::unique_ptr<TestClient> open_relay(const std::string& target = "/motion") {
    auto client = std::make_unique<TestClient>();
    EXPECT_TRUE(client->connect(relay_port(), target));
    return client;
  }
};

TEST_F(Relay, TextPassesBothWaysUnchangedOtherMessagesAreDropped) {
  EventWatch events;
  auto client = open_relay();
  for (std::string text : {"hello", "h\xc3\xa9llo \xe2\x9c\x93", ""}) {
    client->send_text(text);
    EXPECT_EQ(client->read_text(), text);
  }
  client->send_binary("dropped");
  client->send_text("after");
  EXPECT_EQ(client->read_text(), "after");

  // The robot's binary message is dropped too; its ping is answered by the relay's layer.
  auto pongs_before = world().robot.pongs();
  client->send_text("!binary");
  EXPECT_EQ(client->read_text(), "after-binary");
  client->send_text("!ping");
  EXPECT_TRUE(world().robot.wait_for_pongs(pongs_before + 1));
  EXPECT_TRUE(events.empty());
}

TEST_F(Relay, ManyMessagesKeepTheirOrder) {
  auto client = open_relay();
  for (int i = 0; i < 500; ++i) client->send_text("m" + std::to_string(i));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(client->read_text(), "m" + std::to_string(i));
}

// Messages up to 64 MiB pass in frames of up to 16 MiB; a larger message, or a larger
// frame from either side, ends the relay, whatever its kind. The robot measures or makes
// the large messages, so that each crosses the relay once.
TEST_F(Relay, MessageAndFrameLimits) {
  constexpr std::size_t MiB = 1024 * 1024;
  auto client_in_frames_of = [&](std::size_t frame) {
    auto client = open_relay();
    client->set_wait_limit(std::chrono::seconds(100));
    client->socket().auto_fragment(frame != 0);
    if (frame) client->socket().write_buffer_bytes(frame);
    return client;
  };

  auto client = client_in_frames_of(16 * MiB);
  std::string largest = "!size";
  largest.resize(MAX_MESSAGE_BYTES, 'a');
  client->send_text(largest);
  EXPECT_EQ(client->read_text(), std::to_string(MAX_MESSAGE_BYTES));
  // From the robot too, beyond Beast's default limit of 16 MiB per message.
  client->send_text("!send " + std::to_string(17 * MiB));
  auto from_robot = client->read_text();
  EXPECT_EQ(from_robot ? from_robot->size() : 0, 17 * MiB);

  struct Case {
    const char* what;
    std::size_t frame;  // 0: the whole message as one frame
    std::size_t binary_bytes;
    std::string text;
  };
  const Case cases[] = {
      {"client message over 64 MiB", 16 * MiB, MAX_MESSAGE_BYTES + 1, ""},
      {"client frame over 16 MiB", 0, MAX_FRAME_BYTES + 1, ""},
      {"robot frame over 16 MiB", 0, 0, "!frame " + std::to_string(MAX_FRAME_BYTES + 1)},
  };
  for (const auto& c : cases) {
    auto ended = client_in_frames_of(c.frame);
    if (c.binary_bytes)
      ended->send_binary(std::string(c.binary_bytes, 'x'));
    else
      ended->send_text(c.text);
    EXPECT_TRUE(ended->wait_for_end()) << c.what;
    EXPECT_FALSE(ended->closed_by_frame()) << c.what;
    EXPECT_TRUE(wait_for_open_relays(1)) << c.what;  // only the first client's relay
  }
}

// The robot sees a fresh RFC 6455 handshake on the same target: none of the client's own
// headers, no sub-protocol, Accept "*/*" and no User-Agent.
TEST_F(Relay, HandshakeToTheRobotCarriesNoneOfTheClientsHeaders) {
  auto before = world().robot.requests_count();
  TestClient client;
  client.socket().set_option(
      beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
        request.set(beast::http::field::origin, "https://quorvix.example");
        request.set(beast::http::field::cookie, "session=secret");
        request.set(beast::http::field::authorization, "Bearer token");
        request.set(beast::http::field::sec_websocket_protocol, "chat");
      }));
  ASSERT_TRUE(client.connect(relay_port(), "/ws/a%20b?x=1&y=%2F"));
  client.send_text("ping?");
  EXPECT_EQ(client.read_text(), "ping?");
  auto requests = world().robot.requests();
  ASSERT_EQ(requests.size(), before + 1);
  const auto& head = requests.back();
  EXPECT_TRUE(head.starts_with("GET /ws/a%20b?x=1&y=%2F HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(world().robot.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(head.find("Accept: */*\r\n"), std::string::npos);
  EXPECT_NE(head.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  for (const char* absent : {"Origin", "Cookie", "Authorization", "Sec-WebSocket-Protocol",
                             "User-Agent", "secret", "Sec-WebSocket-Extensions"})
    EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in " << head;

  // Every relay has its own key.
  TestClient second;
  ASSERT_TRUE(second.connect(relay_port(), "/"));
  second.send_text("k");
  EXPECT_EQ(second.read_text(), "k");
  auto key_of = [](const std::string& request) {
    auto at = request.find("Sec-WebSocket-Key: ");
    return request.substr(at, request.find("\r\n", at) - at);
  };
  EXPECT_NE(key_of(world().robot.requests().back()), key_of(head));
}

struct FailureCase {
  const char* what;
  WsAnswer answer;
  bool unreachable;
  std::string code;
  std::string message;
};

// The client gets 101 in every case; then one error event, and its connection ends
// without a close frame.
TEST_F(Relay, HandshakeFailuresGiveOneEventAndEndTheClient) {
  const std::vector<FailureCase> cases = {
      {"404", WsAnswer::NotFound, false, "ws-upgrade", CONNECTION_ERROR_TEXT},
      {"Connection: Upgrade, keep-alive", WsAnswer::ConnectionWithKeepAlive, false, "ws-upgrade",
       CONNECTION_ERROR_TEXT},
      {"unrequested sub-protocol", WsAnswer::WithSubprotocol, false, "ws-upgrade",
       CONNECTION_ERROR_TEXT},
      {"wrong accept key", WsAnswer::WrongAcceptKey, false, "ws-upgrade", CONNECTION_ERROR_TEXT},
      {"dropped before answering", WsAnswer::DropBeforeAnswer, false, "ws-upgrade-request",
       UPGRADE_REQUEST_ERROR_TEXT},
      {"nothing listening", WsAnswer::Accept, true, "ws-upgrade-request",
       UPGRADE_REQUEST_ERROR_TEXT},
  };
  for (const auto& c : cases) {
    world().robot.set_answer(c.answer);
    world().robot_port = c.unreachable ? world().dead_port : world().robot.port();
    EventWatch events;
    TestClient client;
    ASSERT_TRUE(client.connect(relay_port(), "/motion")) << c.what;
    EXPECT_TRUE(client.wait_for_end()) << c.what;
    EXPECT_FALSE(client.closed_by_frame()) << c.what;
    EXPECT_EQ(events.next(), error_event(c.code, c.message)) << c.what;
    ASSERT_TRUE(wait_for_open_relays(0)) << c.what;
    EXPECT_TRUE(events.empty()) << c.what;
  }
}

// A robot whose answer starts as HTTP but is no valid upgrade declined the WebSocket
// ("ws-upgrade"); bytes that never become an HTTP answer mean the request failed.
TEST_F(Relay, RawRobotAnswersAreClassifiedByWhetherAnAnswerArrived) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
  const std::string accept = "Sec-WebSocket-Accept: {accept}\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    bool answered;
  };
  const Case cases[] = {
      {"Connection with a parameter", head + "Connection: Upgrade;x\r\n" + accept, true},
      {"Connection of two words", head + "Connection: Upgrade x\r\n" + accept, true},
      {"quoted Connection", head + "Connection: \"Upgrade\"\r\n" + accept, true},
      {"obs-text in Connection",
       head +
           "Connection: Upgr\xe9"
           "de\r\n" +
           accept,
       true},
      {"status 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"bytes that are not HTTP", "\x16\x03\x01garbage\r\n\r\n", false},
      {"a status line cut short", "HTTP/1.1 10", false},
  };
  for (const auto& c : cases) {
    world().robot.set_raw_answer(c.bytes);
    EventWatch events;
    TestClient client;
    ASSERT_TRUE(client.connect(relay_port(), "/motion")) << c.what;
    EXPECT_TRUE(client.wait_for_end()) << c.what;
    EXPECT_EQ(events.next(), c.answered
                                 ? error_event("ws-upgrade", CONNECTION_ERROR_TEXT)
                                 : error_event("ws-upgrade-request", UPGRADE_REQUEST_ERROR_TEXT))
        << c.what;
    ASSERT_TRUE(wait_for_open_relays(0)) << c.what;
  }
}

// How many registrations of every epoll instance of this process watch the open file
// behind `fd` (as /proc lists them, by inode).
std::size_t epoll_registrations_of(int fd) {
  struct stat target {};
  if (::fstat(fd, &target) != 0) return 0;
  std::ostringstream inode;
  inode << "ino:" << std::hex << target.st_ino;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:[eventpoll]")
      continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      std::istringstream words(line);
      std::string word;
      bool is_target = line.starts_with("tfd:");
      while (is_target && words >> word)
        if (word == inode.str()) ++count;
    }
  }
  return count;
}

// The connection taken over from the HTTP client for a WebSocket is watched once by the
// reactor: a second, stale registration would report its events through a recycled state.
TEST_F(Relay, TakenOverRobotConnectionIsRegisteredOnceWithTheReactor) {
  std::promise<http::ConnectResult> connected;
  RobotTarget robot{*net::parse_ip("127.0.0.1"), world().robot.port(), "/"};
  asio::co_spawn(
      runtime::TaskRuntime::global().context(),
      [&]() -> asio::awaitable<void> {
        connected.set_value(co_await world().robot_client->connect(connection_url(robot)));
      },
      asio::detached);
  auto result = connected.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto socket = result.get();
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(epoll_registrations_of(socket->native_handle()), 1u);
}

// Whoever sends a close frame gets the layer's answer; the other peer sees its connection
// end without one.
TEST_F(Relay, CloseFramesAreAnsweredNotPassedOn) {
  auto ended = world().robot.closed_by_frame() + world().robot.ended_without_frame();
  auto without_frame = world().robot.ended_without_frame();
  auto client = open_relay();
  client->send_text("x");
  ASSERT_EQ(client->read_text(), "x");
  boost::system::error_code ec;
  client->socket().close(beast::websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_TRUE(world().robot.wait_for_ended(ended + 1));
  EXPECT_EQ(world().robot.ended_without_frame(), without_frame + 1);

  auto other = open_relay();
  other->send_text("!close");
  EXPECT_TRUE(other->wait_for_end());
  EXPECT_FALSE(other->closed_by_frame());

  auto dropped = open_relay();
  dropped->send_text("!drop");
  EXPECT_TRUE(dropped->wait_for_end());
  EXPECT_FALSE(dropped->closed_by_frame());
  EXPECT_TRUE(wait_for_open_relays(0));
}

// Polls the robot stand-in until `count` of its connections have ended, for at most 1 s.
bool robot_ends_within_a_second(std::size_t count) {
  for (int i = 0; i < 100; ++i) {
    if (world().robot.closed_by_frame() + world().robot.ended_without_frame() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A client that sends its close frame and then holds its connection open, or that breaks
// the protocol, ends the relay at once: the robot's connection is dropped without a close
// frame. The close frame is answered; a protocol error gets no close frame of ours.
TEST_F(Relay, ClientsCloseFrameOrProtocolErrorEndsTheRelayAtOnce) {
  // Client frames, masked with the key 0 (so the payload reads as it is), except where the
  // missing mask is the fault.
  struct Case {
    const char* what;
    std::string frame;
    std::string answer;  // what the client receives before its connection ends
  };
  const Case cases[] = {
      {"close frame", std::string("\x88\x82\0\0\0\0\x03\xe8", 8), "\x88\x02\x03\xe8"},
      {"text that is not UTF-8", std::string("\x81\x81\0\0\0\0\xff", 7), ""},
      {"unmasked frame",
       "\x81\x01"
       "a",
       ""},
      {"reserved opcode", std::string("\x83\x80\0\0\0\0", 6), ""},
      {"reserved bit set",
       std::string("\xc1\x81\0\0\0\0"
                   "a",
                   7),
       ""},
      {"length in a longer form than it needs",
       std::string("\x81\xfe\0\x01\0\0\0\0"
                   "a",
                   9),
       ""},
  };
  for (const auto& c : cases) {
    auto ended = world().robot.closed_by_frame() + world().robot.ended_without_frame();
    auto without_frame = world().robot.ended_without_frame();
    auto client = open_relay();
    client->send_text("x");
    ASSERT_EQ(client->read_text(), "x") << c.what;
    client->send_raw(c.frame);
    EXPECT_TRUE(robot_ends_within_a_second(ended + 1)) << c.what;
    EXPECT_EQ(world().robot.ended_without_frame(), without_frame + 1) << c.what;
    EXPECT_EQ(client->read_raw_to_end(), c.answer) << c.what;
    EXPECT_TRUE(wait_for_open_relays(0)) << c.what;
  }
}

// What the robot sends right behind its 101, read together with the answer, is parsed as
// its first frames.
TEST_F(Relay, RobotFramesThatArriveWithItsAnswerAreItsFirst) {
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {accept}\r\n\r\n";
  struct Case {
    const char* what;
    std::string frames;
    std::optional<std::string> relayed;
  };
  const Case cases[] = {
      {"a text frame",
       "\x81\x05"
       "early",
       "early"},
      {"a text in two fragments",
       "\x01\x02"
       "ea"
       "\x80\x03"
       "rly",
       "early"},
      {"a masked frame, which a server must not send", std::string("\x81\x85\0\0\0\0", 6) + "early",
       std::nullopt},
  };
  for (const auto& c : cases) {
    world().robot.set_raw_answer(answer + c.frames);
    TestClient client;
    ASSERT_TRUE(client.connect(relay_port(), "/motion")) << c.what;
    EXPECT_EQ(client.read_text(), c.relayed) << c.what;  // none: the connection ended
    if (c.relayed) {
      EXPECT_TRUE(client.wait_for_end()) << c.what;
    }
    ASSERT_TRUE(wait_for_open_relays(0)) << c.what;
  }
}

// A ping that arrives while a large message is being written to its sender is answered
// after that message, never inside it: the client's WebSocket layer would refuse the
// interleaved frames.
TEST_F(Relay, PongsWaitForTheFrameBeingWritten) {
  constexpr std::size_t LARGE = 8 * 1024 * 1024;
  auto client = open_relay();
  client->set_wait_limit(std::chrono::seconds(100));
  std::atomic<int> pongs{0};
  client->socket().control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::pong) ++pongs;
  });
  client->send_text("!send " + std::to_string(LARGE));
  // The client reads nothing yet, so the relay's write of the large message stalls.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) client->ping();
  auto large = client->read_text();
  EXPECT_EQ(large ? large->size() : 0, LARGE);
  client->send_text("after");
  EXPECT_EQ(client->read_text(), "after");
  EXPECT_EQ(pongs, 3);
}

TEST_F(Relay, ShutdownSignalEndsEveryRelayQuietly) {
  EventWatch events;
  auto first = open_relay();
  auto second = open_relay("/other");
  for (auto* client : {first.get(), second.get()}) {
    client->send_text("up");
    ASSERT_EQ(client->read_text(), "up");
  }
  auto robot_ended = world().robot.ended_without_frame();
  ASSERT_TRUE(world().state->lock()->shutdown_tx.send(relay::ShutdownSignal{}));
  for (auto* client : {first.get(), second.get()}) {
    EXPECT_TRUE(client->wait_for_end());
    EXPECT_FALSE(client->closed_by_frame());
  }
  EXPECT_TRUE(world().robot.wait_for_ended(robot_ended + 2));
  EXPECT_EQ(world().robot.ended_without_frame(), robot_ended + 2);
  EXPECT_TRUE(events.empty());
}

// A signal that comes while the robot handshake is under way is kept: the handshake
// completes, then the relay ends at once. So do more than 16 signals.
TEST_F(Relay, ShutdownDuringTheHandshakeEndsTheRelayOnceOpen) {
  for (int signals : {1, 40}) {
    auto requests = world().robot.requests_count();
    auto ended = world().robot.ended_without_frame();
    world().robot.hold_handshakes();
    TestClient client;
    ASSERT_TRUE(client.connect(relay_port(), "/motion"));
    ASSERT_TRUE(world().robot.wait_for_requests(requests + 1));
    for (int i = 0; i < signals; ++i)
      world().state->lock()->shutdown_tx.send(relay::ShutdownSignal{});
    world().robot.release_handshakes();
    EXPECT_TRUE(client.wait_for_end()) << signals;
    EXPECT_TRUE(world().robot.wait_for_ended(ended + 1)) << signals;
    EXPECT_TRUE(wait_for_open_relays(0));
  }
}

// The client disconnects while the robot handshake waits: the handshake still completes,
// then the relay ends.
TEST_F(Relay, ClientGoneDuringTheHandshake) {
  auto requests = world().robot.requests_count();
  auto ended = world().robot.ended_without_frame();
  world().robot.hold_handshakes();
  {
    TestClient client;
    ASSERT_TRUE(client.connect(relay_port(), "/motion"));
    ASSERT_TRUE(world().robot.wait_for_requests(requests + 1));
    client.drop();
  }
  world().robot.release_handshakes();
  EXPECT_TRUE(world().robot.wait_for_ended(ended + 1));
  EXPECT_TRUE(wait_for_open_relays(0));
}

// Sets an environment variable for one scope; libcurl reads the proxy variables anew for
// every connection.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

testing::ConnectProxy& connect_proxy() {
  static auto* proxy = new testing::ConnectProxy();
  return *proxy;
}

// The robot connection is the HTTP client's: the proxy of the environment carries it in a
// CONNECT tunnel, and no_proxy naming the robot takes it straight there.
TEST_F(Relay, RobotConnectionFollowsTheProxySettings) {
  auto& proxy = connect_proxy();
  proxy.set_refusing(false);
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  const std::string tunnel =
      "CONNECT 127.0.0.1:" + std::to_string(world().robot.port()) + " HTTP/1.1";

  for (const char* no_proxy : {"", "127.0.0.1"}) {
    ScopedEnv bypass("no_proxy", no_proxy);
    auto lines_before = proxy.request_lines().size();
    auto requests_before = world().robot.requests_count();
    auto client = open_relay("/through?x=1");
    client->send_text("via");
    EXPECT_EQ(client->read_text(), "via") << "no_proxy=" << no_proxy;
    EXPECT_EQ(world().robot.requests_count(), requests_before + 1);
    EXPECT_TRUE(world().robot.requests().back().starts_with("GET /through?x=1 HTTP/1.1\r\n"));
    auto lines = proxy.request_lines();
    if (*no_proxy) {
      EXPECT_EQ(lines.size(), lines_before) << "went through the proxy despite no_proxy";
    } else {
      ASSERT_EQ(lines.size(), lines_before + 1);
      EXPECT_EQ(lines.back(), tunnel);
    }
  }
}

// A proxy that refuses the tunnel, or cannot be reached, fails the request to the robot.
TEST_F(Relay, ProxyFailuresGiveTheUpgradeRequestEvent) {
  auto& proxy = connect_proxy();
  struct Case {
    const char* what;
    std::uint16_t port;
    bool refusing;
  };
  for (const auto& c : {Case{"refused tunnel", proxy.port(), true},
                        Case{"unreachable proxy", world().dead_port, false}}) {
    proxy.set_refusing(c.refusing);
    ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(c.port));
    EventWatch events;
    auto requests_before = world().robot.requests_count();
    TestClient client;
    ASSERT_TRUE(client.connect(relay_port(), "/motion")) << c.what;
    EXPECT_TRUE(client.wait_for_end()) << c.what;
    EXPECT_FALSE(client.closed_by_frame()) << c.what;
    EXPECT_EQ(events.next(), error_event("ws-upgrade-request", UPGRADE_REQUEST_ERROR_TEXT))
        << c.what;
    EXPECT_EQ(world().robot.requests_count(), requests_before) << c.what;
  }
  proxy.set_refusing(false);
}

// A second WebSocket implementation through the relay: echo, ping and pong, and the close
// handshake answered by the relay's layer.
TEST_F(Relay, PythonWebsocketsClient) {
  auto command = std::string("timeout 60 /usr/bin/python3 ") + VELKOR_WS_SCRIPTS +
                 "/relay_client.py " + std::to_string(relay_port());
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace velkor::websocket
