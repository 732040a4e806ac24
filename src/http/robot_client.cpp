#include "http/robot_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "text/text.hpp"

namespace velkor::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The caller's completion handler, type-erased and move-only.
template <class Result>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()(Result result) && { impl_->complete(std::move(result)); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(Result result) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void complete(Result result) override { std::move(handler)(std::move(result)); }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

// libcurl's global state (and OpenSSL's under it), set up while the program starts and is
// still single-threaded, as libcurl asks: set up later on a worker thread, it could race
// with the process's exit handlers.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// Header lines come with their line end; values are trimmed of it too.
std::string_view trim(std::string_view text) {
  return text::trim(text, " \t\r\n");
}

constexpr int kMaxRedirects = 10;

// Idle robot connections each lane keeps for reuse; a lane needs as many as it has requests
// at once at its busiest.
constexpr long kPooledConnectionsPerLane = 64;

bool is_followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether following a redirect turns the request into a GET without its body, as browsers
// do: 303 for every method but GET and HEAD, 301 and 302 for POST. 307 and 308 never.
bool redirect_drops_body(unsigned status, std::string_view method) {
  if (status == 303) return method != "GET" && method != "HEAD";
  return (status == 301 || status == 302) && method == "POST";
}

// The scheme, host and port (the default one filled in) of an address.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlOrigin> origin_of(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<UrlOrigin> origin;
  auto part = [parsed](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed, which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port) origin = UrlOrigin{*scheme, *host, *port};
  }
  curl_url_cleanup(parsed);
  return origin;
}

// The request a redirect to `next_url` leads to. A body the new method does not carry goes
// with the headers that describe it, or the robot would wait for it. The client's
// credentials and Host are meant for the first address only, as libcurl's own following
// keeps them: credentials stay with the same scheme, host and port, Host with the same host.
void redirect_request(RobotRequest& request, unsigned status, std::string next_url,
                      const std::string& first_url) {
  if (redirect_drops_body(status, request.method)) {
    request.method = "GET";
    request.body.clear();
    for (auto name : {"Content-Length", "Content-Type", "Transfer-Encoding"})
      remove_header(request.headers, name);
  }
  auto first = origin_of(first_url);
  auto next = origin_of(next_url);
  bool same_host = first && next && iequals(first->host, next->host);
  bool same_origin = same_host && iequals(first->scheme, next->scheme) && first->port == next->port;
  if (!same_origin) {
    remove_header(request.headers, "Authorization");
    remove_header(request.headers, "Cookie");
  }
  if (!same_host) remove_header(request.headers, "Host");
  request.url = std::move(next_url);
}

// The text after the status code of a status line, empty when there is none or when it
// holds control bytes that must not reach the client's status line.
std::string reason_of_status_line(std::string_view line) {
  line = trim(line);
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 1 + 3) return {};
  auto reason = trim(line.substr(space + 1 + 3));
  for (unsigned char c : reason)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return {};
  return std::string(reason);
}

// The address as the URL standard writes it: the default port 80 left out.
std::string url_for_message(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::string(url);
  auto authority_end = url.find_first_of("/?#", kScheme.size());
  auto authority = url.substr(0, authority_end);
  std::string text(authority.ends_with(":80") ? authority.substr(0, authority.size() - 3)
                                              : authority);
  if (authority_end == std::string_view::npos) return text + "/";
  text += url.substr(authority_end);
  return text;
}

// The value of a single, plain decimal Content-Length.
std::optional<std::uint64_t> content_length_of(const Headers& headers) {
  auto value = first_value(headers, "Content-Length");
  if (!value) return std::nullopt;
  auto digits = trim(*value);
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return length;
}

// True when the headers announce a chunked body: the client will then chunk it itself.
bool declares_chunked(const Headers& headers) {
  for (const auto& header : headers) {
    if (!iequals(header.name, "Transfer-Encoding")) continue;
    auto value = trim(header.value);
    auto last = value.rfind(',');
    if (iequals(trim(last == std::string_view::npos ? value : value.substr(last + 1)), "chunked"))
      return true;
  }
  return false;
}

std::atomic<std::size_t> g_whole_body_limit{kWholeBodyLimit};

// At most this much of a streamed body waits for its reader before the robot is paused.
std::size_t stream_buffer_limit() {
  return std::min<std::size_t>(whole_body_limit(), 1024 * 1024);
}

using PieceResult = std::expected<std::string, BodyBreak>;

// What the lane and the reader of a streamed body share. The lane appends and ends it on
// its strand; the reader takes from any thread.
struct StreamState {
  std::mutex mutex;
  std::string buffered;
  bool ended = false;
  std::optional<std::string> failure;
  bool paused = false;  // the transfer waits for the reader to take `buffered`
  Completion<PieceResult> waiter;
  asio::any_io_executor waiter_executor;

  bool has_result() const { return !buffered.empty() || ended || failure; }
  // Under the lock, with has_result(): the bytes first, then the end or the break.
  PieceResult take_result() {
    if (!buffered.empty()) return std::exchange(buffered, std::string());
    if (failure) return std::unexpected(BodyBreak{*failure, false});
    return std::string();
  }
};
using StatePtr = std::shared_ptr<StreamState>;

template <class Result>
void complete_on(const asio::any_io_executor& executor, Completion<Result> completion,
                 Result result) {
  asio::post(executor, [completion = std::move(completion), result = std::move(result)]() mutable {
    std::move(completion)(std::move(result));
  });
}

// Hands the waiting reader its piece, if one waits and there is something to give.
void wake_reader(StreamState& state) {
  std::unique_lock lock(state.mutex);
  if (!state.waiter || !state.has_result()) return;
  auto result = state.take_result();
  auto waiter = std::move(state.waiter);
  auto executor = std::move(state.waiter_executor);
  lock.unlock();
  complete_on(executor, std::move(waiter), std::move(result));
}

}  // namespace

std::size_t whole_body_limit() {
  return g_whole_body_limit.load(std::memory_order_relaxed);
}

void set_whole_body_limit(std::size_t bytes) {
  g_whole_body_limit.store(bytes, std::memory_order_relaxed);
}

struct Transfer;

// The caller's hold on one request, through which a cancellation finds it. Used on the
// lane's strand only.
struct TransferTicket {
  Transfer* transfer = nullptr;  // while it runs
  bool abandoned = false;
};
using TicketPtr = std::shared_ptr<TransferTicket>;

// One request in flight, owned by its lane from start to finish.
struct Transfer {
  CurlLane* lane = nullptr;
  TicketPtr ticket;  // requests only, not connections
  CURL* easy = nullptr;
  curl_slist* header_lines = nullptr;
  RobotRequest request;
  Response reply;
  unsigned head_status = 0;
  bool head_has_location = false;
  bool head_complete = false;  // the final reply's head has arrived
  bool redirected = false;     // a redirect was taken
  StatePtr stream;             // once the body went past the whole-body limit
  int redirects_followed = 0;
  std::string first_url;  // the address asked for before any redirect
  Completion<RobotResult> completion;
  // A connection only (CONNECT_ONLY): completed with the connected socket instead.
  Completion<ConnectResult> connect_completion;
  int taken_fd = -1;  // our own duplicate of the connected socket, taken before removal
  asio::any_io_executor completion_executor;  // where the caller resumes
};

// The reader's side of a streamed body. Dropping it drops the transfer.
class RobotBodyStream final : public BodyStream {
 public:
  RobotBodyStream(StatePtr state, std::shared_ptr<CurlLane> lane, TicketPtr ticket)
      : state_(std::move(state)), lane_(std::move(lane)), ticket_(std::move(ticket)) {}
  ~RobotBodyStream() override;
  RobotBodyStream(const RobotBodyStream&) = delete;
  RobotBodyStream& operator=(const RobotBodyStream&) = delete;

  asio::awaitable<PieceResult> next() override;

 private:
  StatePtr state_;
  std::shared_ptr<CurlLane> lane_;
  TicketPtr ticket_;
};

// A curl multi handle with the sockets, timer and transfers that belong to it. Everything
// here runs on the lane's strand; libcurl's callbacks come from inside socket_action.
class CurlLane : public std::enable_shared_from_this<CurlLane> {
 public:
  static std::expected<std::shared_ptr<CurlLane>, std::string> create(
      const asio::any_io_executor& executor);
  ~CurlLane();

  void start(RobotRequest request, TicketPtr ticket, Completion<RobotResult> completion,
             asio::any_io_executor resume_on);
  // Drops the ticket's request, if it still runs, and completes it as abandoned. From any
  // thread.
  void abandon(TicketPtr ticket);
  void start_connect(std::string url, Completion<ConnectResult> completion,
                     asio::any_io_executor resume_on);
  // Lets the ticket's paused transfer go on. From any thread.
  void resume(TicketPtr ticket);

 private:
  struct WatchedSocket {
    explicit WatchedSocket(const asio::strand<asio::any_io_executor>& strand) : socket(strand) {}
    tcp::socket socket;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits libcurl asked for
    bool read_wait = false;
    bool write_wait = false;
    bool closed = false;
  };
  using SocketPtr = std::shared_ptr<WatchedSocket>;

  CurlLane(const asio::any_io_executor& executor, CURLM* multi);

  static curl_socket_t open_socket(void* lane, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* lane, curl_socket_t fd);
  void forget_closed_socket(curl_socket_t fd);
  static int on_socket(CURL*, curl_socket_t fd, int what, void* lane, void*);
  static int on_timer(CURLM*, long timeout_ms, void* lane);
  static std::size_t on_header(char* data, std::size_t, std::size_t size, void* transfer);
  static std::size_t take_header_line(Transfer& transfer, std::string_view line);
  static std::size_t on_body(char* data, std::size_t, std::size_t size, void* transfer);
  static std::size_t on_upload(char* buffer, std::size_t, std::size_t size, void* transfer);
  static std::size_t take_body(Transfer& transfer, std::string_view data);
  void start_stream(Transfer& transfer, std::string_view data);
  static std::size_t stream_body(Transfer& transfer, std::string_view data);
  void finish_stream(Transfer& transfer, CURLcode code);

  CURL* take_easy();
  void begin(Transfer* transfer);
  bool configure_defaults(Transfer& transfer);
  bool configure_request(Transfer& transfer);
  bool configure_connect(Transfer& transfer);
  static void take_connected_socket(Transfer& transfer, CURLcode& code);
  void arm(const SocketPtr& watched, curl_socket_t fd);
  void wait_for(const SocketPtr& watched, curl_socket_t fd, bool readable);
  void act(curl_socket_t fd, int events);
  void finish_done_transfers();
  bool follow_redirect(Transfer* transfer, CURLcode& code);
  void finish(Transfer* transfer, CURLcode code);
  RobotFailure failure_of(const Transfer& transfer, CURLcode code) const;
  ConnectResult connected_socket(Transfer& transfer, CURLcode code) const;

  asio::strand<asio::any_io_executor> strand_;
  CURLM* multi_;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, SocketPtr> sockets_;
  std::vector<CURL*> idle_easies_;
};

std::expected<std::shared_ptr<CurlLane>, std::string> CurlLane::create(
    const asio::any_io_executor& executor) {
  if (!kCurlReady) return std::unexpected("libcurl could not be initialised");
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected("libcurl multi handle could not be created");
  auto lane = std::shared_ptr<CurlLane>(new CurlLane(executor, multi));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlLane::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, lane.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlLane::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, lane.get());
  // libcurl's default cache holds four connections per transfer running at that moment, so
  // it shrinks as transfers finish and closes robot connections that are reused a moment
  // later. A fixed size keeps every connection a busy lane needs.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kPooledConnectionsPerLane);
  return lane;
}

CurlLane::CurlLane(const asio::any_io_executor& executor, CURLM* multi)
    : strand_(asio::make_strand(executor)), multi_(multi), timer_(strand_) {}

CurlLane::~CurlLane() {
  for (CURL* easy : idle_easies_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
}

void CurlLane::start(RobotRequest request, TicketPtr ticket, Completion<RobotResult> completion,
                     asio::any_io_executor resume_on) {
  asio::post(strand_,
             [self = shared_from_this(), request = std::move(request), ticket = std::move(ticket),
              completion = std::move(completion), resume_on = std::move(resume_on)]() mutable {
               auto* transfer = new Transfer{};
               ticket->transfer = transfer;
               transfer->ticket = std::move(ticket);
               transfer->request = std::move(request);
               transfer->completion = std::move(completion);
               transfer->completion_executor = std::move(resume_on);
               self->begin(transfer);
             });
}

void CurlLane::start_connect(std::string url, Completion<ConnectResult> completion,
                             asio::any_io_executor resume_on) {
  asio::post(strand_,
             [self = shared_from_this(), url = std::move(url), completion = std::move(completion),
              resume_on = std::move(resume_on)]() mutable {
               auto* transfer = new Transfer{};
               transfer->request.method = "GET";
               transfer->request.url = std::move(url);
               transfer->connect_completion = std::move(completion);
               transfer->completion_executor = std::move(resume_on);
               self->begin(transfer);
             });
}

void CurlLane::abandon(TicketPtr ticket) {
  asio::post(strand_, [self = shared_from_this(), ticket = std::move(ticket)] {
    Transfer* transfer = ticket->transfer;
    if (!transfer || ticket->abandoned) return;  // already finished
    ticket->abandoned = true;
    // Removing the handle mid-transfer makes libcurl close its connection to the robot.
    curl_multi_remove_handle(self->multi_, transfer->easy);
    self->finish(transfer, CURLE_ABORTED_BY_CALLBACK);
  });
}

void CurlLane::resume(TicketPtr ticket) {
  asio::post(strand_, [self = shared_from_this(), ticket = std::move(ticket)] {
    Transfer* transfer = ticket->transfer;
    if (!transfer || ticket->abandoned) return;
    // libcurl hands over the paused bytes from inside this call.
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    self->finish_done_transfers();
  });
}

void CurlLane::begin(Transfer* transfer) {
  transfer->lane = this;
  transfer->easy = take_easy();
  bool configured =
      transfer->easy && configure_defaults(*transfer) &&
      (transfer->connect_completion ? configure_connect(*transfer) : configure_request(*transfer));
  if (!configured) {
    finish(transfer, CURLE_FAILED_INIT);
    return;
  }
  if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK)
    finish(transfer, CURLE_FAILED_INIT);
}

CURL* CurlLane::take_easy() {
  if (idle_easies_.empty()) return curl_easy_init();
  CURL* easy = idle_easies_.back();
  idle_easies_.pop_back();
  curl_easy_reset(easy);
  return easy;
}

namespace {

// Sets options one after the other; `ok` stays false once one is refused.
struct OptionSetter {
  CURL* easy;
  bool ok = true;
  template <class Value>
  void operator()(CURLoption option, Value value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  }
};

}  // namespace

// What every transfer of the lane gets, requests and connections alike.
bool CurlLane::configure_defaults(Transfer& transfer) {
  OptionSetter set{transfer.easy};
  set(CURLOPT_URL, transfer.request.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  set(CURLOPT_NOSIGNAL, 1L);
  // Only web addresses, also where a redirect leads: never ftp, file or the like.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_OPENSOCKETFUNCTION, &CurlLane::open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlLane::close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  return set.ok;
}

bool CurlLane::configure_connect(Transfer& transfer) {
  OptionSetter set{transfer.easy};
  set(CURLOPT_CONNECT_ONLY, 1L);
  // Through an HTTP proxy the connection must reach the host itself: a CONNECT tunnel.
  set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  // The caller speaks plain bytes on the socket it takes over, so TLS to a proxy
  // (an https:// proxy) cannot work: refuse it before any byte goes out.
  set(CURLOPT_PROXY_SSL_CIPHER_LIST, "no-tls-to-proxy-for-taken-over-sockets");
  return set.ok;
}

bool CurlLane::configure_request(Transfer& transfer) {
  CURL* easy = transfer.easy;
  const auto& request = transfer.request;
  OptionSetter set_option{easy};
  auto set = [&](CURLoption option, auto value) { set_option(option, value); };
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);  // the client's path exactly, "/../" included
  // Redirects are followed here, not by libcurl: it would keep the method and the client's
  // Content-Length while it drops the body.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HEADERFUNCTION, &CurlLane::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &CurlLane::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

  // The method: HEAD needs NOBODY (a custom HEAD waits for a body that never comes).
  bool chunked = declares_chunked(request.headers);
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty() || chunked) {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The body goes out with the framing its headers announce: chunked when they say so
  // (libcurl chunks it), else the client's own Content-Length or one libcurl adds.
  if (request.body_stream) {
    // The client's Content-Length goes out with the headers below; a chunked body (or one
    // of unknown length) libcurl chunks as it reads it.
    auto length = chunked ? std::nullopt : content_length_of(request.headers);
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &CurlLane::on_upload);
    set(CURLOPT_READDATA, static_cast<void*>(&transfer));
    set(CURLOPT_POSTFIELDSIZE_LARGE, length ? static_cast<curl_off_t>(*length) : curl_off_t{-1});
    request.body_stream->set_on_ready(
        [lane = weak_from_this(), ticket = std::weak_ptr<TransferTicket>(transfer.ticket)] {
          auto live_lane = lane.lock();
          auto live_ticket = ticket.lock();
          if (live_lane && live_ticket) live_lane->resume(std::move(live_ticket));
        });
  } else if (request.method != "HEAD" && (!request.body.empty() || chunked)) {
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  // Header lines exactly as the client sent them. "Name;" is libcurl's way to send an
  // empty value; "Name:" removes a header libcurl would add of its own.
  bool has_content_type = false, has_expect = false;
  std::string line;
  for (const auto& header : request.headers) {
    // A Content-Length beside a chunked body would let the robot misread the framing.
    if (chunked && iequals(header.name, "Content-Length")) continue;
    has_content_type = has_content_type || iequals(header.name, "Content-Type");
    has_expect = has_expect || iequals(header.name, "Expect");
    line.assign(header.name);
    if (header.value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += header.value;
    }
    transfer.header_lines = curl_slist_append(transfer.header_lines, line.c_str());
  }
  if (!has_content_type)
    transfer.header_lines = curl_slist_append(transfer.header_lines, "Content-Type:");
  if (!has_expect) transfer.header_lines = curl_slist_append(transfer.header_lines, "Expect:");
  set(CURLOPT_HTTPHEADER, transfer.header_lines);
  return set_option.ok;
}

curl_socket_t CurlLane::open_socket(void* lane_ptr, curlsocktype purpose, curl_sockaddr* address) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM ||
      (address->family != AF_INET && address->family != AF_INET6))
    return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return CURL_SOCKET_BAD;
  lane->forget_closed_socket(fd);
  auto watched = std::make_shared<WatchedSocket>(lane->strand_);
  boost::system::error_code ec;
  watched->socket.assign(address->family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  lane->sockets_[fd] = std::move(watched);
  return fd;
}

// libcurl closes some sockets without its close callback (one dropped with its transfer
// while it connects or while it is paused, for one), so a number the system hands out may
// still stand for such a socket here. Right now the number is ours and not yet watched, so
// the stale object can let go of it: release() cancels its waits and withdraws a
// registration that no longer exists, and nothing closes the new socket behind its back.
void CurlLane::forget_closed_socket(curl_socket_t fd) {
  auto stale = sockets_.find(fd);
  if (stale == sockets_.end()) return;
  stale->second->closed = true;
  boost::system::error_code ignored;
  stale->second->socket.release(ignored);
  sockets_.erase(stale);
}

int CurlLane::close_socket(void* lane_ptr, curl_socket_t fd) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  auto found = lane->sockets_.find(fd);
  if (found == lane->sockets_.end()) return ::close(fd);
  found->second->closed = true;
  // Asio's close() leaves the epoll registration to the kernel, which drops it only with
  // the last descriptor of the open file; a socket taken over for a WebSocket lives on in
  // a duplicate, so the registration must be removed explicitly (release()) before closing.
  boost::system::error_code ec;
  int released = found->second->socket.release(ec);
  lane->sockets_.erase(found);
  return ec ? 0 : ::close(released);
}

int CurlLane::on_socket(CURL*, curl_socket_t fd, int what, void* lane_ptr, void*) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  auto found = lane->sockets_.find(fd);
  if (found == lane->sockets_.end()) return 0;
  found->second->wanted = what == CURL_POLL_REMOVE ? 0 : what;
  lane->arm(found->second, fd);
  return 0;
}

void CurlLane::arm(const SocketPtr& watched, curl_socket_t fd) {
  if ((watched->wanted & CURL_POLL_IN) && !watched->read_wait) wait_for(watched, fd, true);
  if ((watched->wanted & CURL_POLL_OUT) && !watched->write_wait) wait_for(watched, fd, false);
}

void CurlLane::wait_for(const SocketPtr& watched, curl_socket_t fd, bool readable) {
  (readable ? watched->read_wait : watched->write_wait) = true;
  watched->socket.async_wait(readable ? tcp::socket::wait_read : tcp::socket::wait_write,
                             asio::bind_executor(strand_, [self = shared_from_this(), watched, fd,
                                                           readable](boost::system::error_code ec) {
                               (readable ? watched->read_wait : watched->write_wait) = false;
                               if (ec || watched->closed) return;
                               int mask = readable ? CURL_POLL_IN : CURL_POLL_OUT;
                               if (watched->wanted & mask)
                                 self->act(fd, readable ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                               if (!watched->closed) self->arm(watched, fd);
                             }));
  // No readiness probe is needed here: queuing a wait re-arms the descriptor in epoll
  // (EPOLL_CTL_MOD), which reports readiness that came before the wait as well.
}

int CurlLane::on_timer(CURLM*, long timeout_ms, void* lane_ptr) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  if (timeout_ms < 0) {
    lane->timer_.cancel();
    return 0;
  }
  // Never act from inside libcurl's callback: the posted step or the timer's handler runs
  // later. "Now" skips the timer, which would cost two timerfd updates per request.
  if (timeout_ms == 0) {
    lane->timer_.cancel();
    asio::post(lane->strand_,
               [self = lane->shared_from_this()] { self->act(CURL_SOCKET_TIMEOUT, 0); });
    return 0;
  }
  lane->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  lane->timer_.async_wait([self = lane->shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlLane::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  finish_done_transfers();
}

void CurlLane::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    CURLcode code = message->data.result;
    // Removing a connection-only transfer closes its connection: take it over first.
    if (transfer->connect_completion) take_connected_socket(*transfer, code);
    curl_multi_remove_handle(multi_, message->easy_handle);
    if (!transfer->connect_completion && code == CURLE_OK && follow_redirect(transfer, code))
      continue;
    finish(transfer, code);
  }
}

// Sends the request that the finished reply redirects to, on the same handle; false when
// the reply is final or the redirect fails (then `code` says why).
bool CurlLane::follow_redirect(Transfer* transfer, CURLcode& code) {
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!is_followed_redirect(status) || !transfer->head_has_location) return false;
  // A body streamed on from the client cannot be sent a second time: the redirect goes to
  // the client as it came.
  if (transfer->request.body_stream) return false;
  transfer->redirected = true;
  char* next_url = nullptr;
  curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_URL, &next_url);
  if (transfer->redirects_followed == kMaxRedirects) {
    code = CURLE_TOO_MANY_REDIRECTS;
    return false;
  }
  if (!next_url) {
    code = CURLE_URL_MALFORMAT;
    return false;
  }
  if (transfer->first_url.empty()) transfer->first_url = transfer->request.url;
  redirect_request(transfer->request, static_cast<unsigned>(status), next_url, transfer->first_url);
  ++transfer->redirects_followed;
  transfer->reply = Response{};
  transfer->head_status = 0;
  transfer->head_has_location = false;
  transfer->head_complete = false;
  curl_slist_free_all(std::exchange(transfer->header_lines, nullptr));
  idle_easies_.push_back(std::exchange(transfer->easy, nullptr));
  begin(transfer);  // takes the same handle back, with its connection to the robot
  return true;
}

void CurlLane::take_connected_socket(Transfer& transfer, CURLcode& code) {
  if (code != CURLE_OK) return;
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
      fd == CURL_SOCKET_BAD) {
    code = CURLE_COULDNT_CONNECT;
    return;
  }
  transfer.taken_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (transfer.taken_fd < 0) code = CURLE_COULDNT_CONNECT;
}

std::size_t CurlLane::on_header(char* data, std::size_t, std::size_t size, void* transfer_ptr) {
  // No exception may cross libcurl: a failed allocation fails this transfer alone.
  try {
    return take_header_line(*static_cast<Transfer*>(transfer_ptr), std::string_view(data, size));
  } catch (...) {
    return 0;
  }
}

std::size_t CurlLane::take_header_line(Transfer& transfer, std::string_view line) {
  auto size = line.size();
  if (line.starts_with("HTTP/")) {
    // A new reply (after a 1xx or a redirect): only the last one's headers are kept.
    transfer.reply.headers.clear();
    transfer.reply.body.clear();
    transfer.head_has_location = false;
    transfer.reply.reason = reason_of_status_line(line);
    auto space = line.find(' ');
    transfer.head_status = space == std::string_view::npos
                               ? 0
                               : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return size;
  }
  if (trim(line).empty()) {
    bool informational = transfer.head_status >= 100 && transfer.head_status < 200;
    bool redirect = is_followed_redirect(transfer.head_status) && transfer.head_has_location;
    if (!informational && !redirect) transfer.head_complete = true;
    if (redirect) transfer.redirected = true;
    return size;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!transfer.reply.headers.empty()) {
      auto& value = transfer.reply.headers.back().value;
      value += ' ';
      value += trim(line);
    }
    return size;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size;
  auto name = line.substr(0, colon);
  if (iequals(name, "Location") && !trim(line.substr(colon + 1)).empty())
    transfer.head_has_location = true;
  transfer.reply.headers.push_back(
      Header{std::string(name), std::string(trim(line.substr(colon + 1)))});
  return size;
}

std::size_t CurlLane::on_body(char* data, std::size_t, std::size_t size, void* transfer_ptr) {
  // No exception may cross libcurl: a failed allocation fails this transfer alone.
  try {
    return take_body(*static_cast<Transfer*>(transfer_ptr), std::string_view(data, size));
  } catch (...) {
    return 0;
  }
}

std::size_t CurlLane::take_body(Transfer& transfer, std::string_view data) {
  // The body of a redirect that is followed is nobody's.
  if (is_followed_redirect(transfer.head_status) && transfer.head_has_location) return data.size();
  transfer.head_complete = true;
  if (transfer.stream) return stream_body(transfer, data);
  if (transfer.reply.body.size() + data.size() > whole_body_limit()) {
    transfer.lane->start_stream(transfer, data);
    return data.size();
  }
  transfer.reply.body.append(data);
  return data.size();
}

// The body outgrew the limit: the caller gets the head and what came so far now, the rest
// as it arrives.
void CurlLane::start_stream(Transfer& transfer, std::string_view data) {
  auto state = std::make_shared<StreamState>();
  state->buffered.assign(data);
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  transfer.reply.status = static_cast<unsigned>(status);
  transfer.reply.rest =
      std::make_shared<RobotBodyStream>(state, shared_from_this(), transfer.ticket);
  transfer.stream = std::move(state);
  complete_on<RobotResult>(transfer.completion_executor, std::move(transfer.completion),
                           std::move(transfer.reply));
}

std::size_t CurlLane::stream_body(Transfer& transfer, std::string_view data) {
  auto& state = *transfer.stream;
  {
    std::lock_guard lock(state.mutex);
    if (state.buffered.size() >= stream_buffer_limit()) {
      // The reader lags: libcurl keeps these bytes and stops reading the robot.
      state.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    state.buffered.append(data);
  }
  wake_reader(state);
  return data.size();
}

void CurlLane::finish_stream(Transfer& transfer, CURLcode code) {
  auto& state = *transfer.stream;
  {
    std::lock_guard lock(state.mutex);
    if (transfer.ticket->abandoned)
      state.failure = "request abandoned";
    else if (code == CURLE_OK)
      state.ended = true;
    else
      state.failure = failure_of(transfer, code).description;
  }
  wake_reader(state);
}

std::size_t CurlLane::on_upload(char* buffer, std::size_t, std::size_t size, void* transfer_ptr) {
  auto& transfer = *static_cast<Transfer*>(transfer_ptr);
  try {
    BodyPipe::ReadState state;
    auto taken = transfer.request.body_stream->read(buffer, size, state);
    switch (state) {
      case BodyPipe::ReadState::data:
        return taken;
      case BodyPipe::ReadState::ended:
        return 0;
      case BodyPipe::ReadState::empty:
        // The client has not sent more yet: the pipe resumes the transfer when it has.
        return CURL_READFUNC_PAUSE;
      case BodyPipe::ReadState::failed:
        break;
    }
  } catch (...) {
  }
  // The client's body broke off: the robot must not get it as whole.
  return CURL_READFUNC_ABORT;
}

RobotFailure CurlLane::failure_of(const Transfer& transfer, CURLcode code) const {
  char* effective = nullptr;
  if (transfer.easy) curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
  std::string for_url =
      " for url (" + url_for_message(effective ? effective : transfer.request.url) + ")";
  // libcurl also calls a reply that is not HTTP an unsupported protocol; that one came
  // after the request went out, so it is a failed exchange, not an address it refused.
  long sent = 0;
  if (transfer.easy) curl_easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &sent);
  bool bad_address =
      (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) && sent == 0;
  if (code == CURLE_FAILED_INIT || (bad_address && !transfer.redirected))
    return {FailureStep::Build, "builder error" + for_url};
  if (code == CURLE_TOO_MANY_REDIRECTS || bad_address)
    return {FailureStep::Execute, "error following redirect" + for_url};
  if (transfer.head_complete)
    return {FailureStep::BodyRead, "error decoding response body" + for_url};
  return {FailureStep::Execute, "error sending request" + for_url};
}

// The taken-over duplicate as a socket of the caller's executor; libcurl has closed its own.
ConnectResult CurlLane::connected_socket(Transfer& transfer, CURLcode code) const {
  if (code != CURLE_OK) return std::unexpected(failure_of(transfer, code));
  int fd = std::exchange(transfer.taken_fd, -1);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  boost::system::error_code ec;
  tcp::socket socket(transfer.completion_executor);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  else
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (ec) {
    ::close(fd);
    return std::unexpected(failure_of(transfer, CURLE_COULDNT_CONNECT));
  }
  return socket;
}

void CurlLane::finish(Transfer* transfer, CURLcode code) {
  auto executor = transfer->completion_executor;
  if (transfer->connect_completion) {
    auto result = connected_socket(*transfer, code);
    if (transfer->taken_fd >= 0) ::close(transfer->taken_fd);
    auto completion = std::move(transfer->connect_completion);
    if (transfer->easy) idle_easies_.push_back(transfer->easy);
    delete transfer;
    asio::post(executor,
               [completion = std::move(completion), result = std::move(result)]() mutable {
                 std::move(completion)(std::move(result));
               });
    return;
  }
  transfer->ticket->transfer = nullptr;
  if (transfer->request.body_stream) transfer->request.body_stream->close_reader();
  if (transfer->stream) {
    finish_stream(*transfer, code);
    if (transfer->easy) idle_easies_.push_back(transfer->easy);
    curl_slist_free_all(transfer->header_lines);
    delete transfer;
    return;
  }
  RobotResult result;
  if (transfer->ticket->abandoned) {
    result = std::unexpected(RobotFailure{FailureStep::Abandoned, "request abandoned"});
  } else if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->reply.status = static_cast<unsigned>(status);
    result = std::move(transfer->reply);
  } else {
    result = std::unexpected(failure_of(*transfer, code));
  }
  if (transfer->easy) idle_easies_.push_back(transfer->easy);
  curl_slist_free_all(transfer->header_lines);
  auto completion = std::move(transfer->completion);
  delete transfer;
  asio::post(executor, [completion = std::move(completion), result = std::move(result)]() mutable {
    std::move(completion)(std::move(result));
  });
}

RobotBodyStream::~RobotBodyStream() {
  lane_->abandon(ticket_);
}

asio::awaitable<PieceResult> RobotBodyStream::next() {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(PieceResult)>(
      [this](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state_->mutex);
        if (!state_->has_result()) {
          state_->waiter = Completion<PieceResult>(std::move(handler));
          state_->waiter_executor = executor;
          if (slot.is_connected()) {
            slot.assign([state = state_](asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              std::unique_lock lock(state->mutex);
              if (!state->waiter) return;
              auto waiter = std::move(state->waiter);
              auto executor = std::move(state->waiter_executor);
              lock.unlock();
              complete_on<PieceResult>(executor, std::move(waiter),
                                       std::unexpected(BodyBreak{"request abandoned", true}));
            });
          }
          return;
        }
        auto result = state_->take_result();
        bool resume = std::exchange(state_->paused, false);
        lock.unlock();
        if (resume) lane_->resume(ticket_);
        complete_on<PieceResult>(executor, Completion<PieceResult>(std::move(handler)),
                                 std::move(result));
      },
      asio::use_awaitable);
}

std::expected<std::shared_ptr<RobotClient>, std::string> RobotClient::create(
    const asio::any_io_executor& executor) {
  // One lane per core: each lane's transfers run one step at a time on its own strand.
  std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::shared_ptr<CurlLane>> lanes;
  for (std::size_t i = 0; i < count; ++i) {
    auto lane = CurlLane::create(executor);
    if (!lane) return std::unexpected(lane.error());
    lanes.push_back(std::move(*lane));
  }
  return std::shared_ptr<RobotClient>(new RobotClient(std::move(lanes)));
}

RobotClient::RobotClient(std::vector<std::shared_ptr<CurlLane>> lanes) : lanes_(std::move(lanes)) {}

RobotClient::~RobotClient() = default;

asio::awaitable<RobotResult> RobotClient::send(RobotRequest request) {
  auto& lane = lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(RobotResult)>(
      [&lane](auto handler, RobotRequest request) {
        asio::any_io_executor resume_on = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ticket = std::make_shared<TransferTicket>();
        // Queued on the strand before any abandon can be, so an abandon always finds it.
        lane->start(std::move(request), ticket, Completion<RobotResult>(std::move(handler)),
                    std::move(resume_on));
        if (slot.is_connected()) {
          slot.assign([lane = lane, ticket](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) lane->abandon(ticket);
          });
        }
      },
      asio::use_awaitable, std::move(request));
}

asio::awaitable<ConnectResult> RobotClient::connect(std::string url) {
  auto& lane = lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ConnectResult)>(
      [&lane](auto handler, std::string url) {
        asio::any_io_executor resume_on = asio::get_associated_executor(handler);
        lane->start_connect(std::move(url), Completion<ConnectResult>(std::move(handler)),
                            std::move(resume_on));
      },
      asio::use_awaitable, std::move(url));
}

}  // namespace velkor::http
