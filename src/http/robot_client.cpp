#include "http/robot_client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace velkor::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The caller's completion handler, type-erased and move-only.
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  void operator()(RobotResult result) && { impl_->complete(std::move(result)); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(RobotResult result) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void complete(RobotResult result) override { std::move(handler)(std::move(result)); }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

// libcurl's global state (and OpenSSL's under it), set up while the program starts and is
// still single-threaded, as libcurl asks: set up later on a worker thread, it could race
// with the process's exit handlers.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

}  // namespace

// One request in flight, owned by its lane from start to finish.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_lines = nullptr;
  RobotRequest request;
  Response reply;
  unsigned head_status = 0;
  bool head_has_location = false;
  bool head_complete = false;  // the final reply's head has arrived
  bool redirected = false;     // a redirect was taken
  Completion completion;
  asio::any_io_executor completion_executor;  // where the caller resumes
};

// A curl multi handle with the sockets, timer and transfers that belong to it. Everything
// here runs on the lane's strand; libcurl's callbacks come from inside socket_action.
class CurlLane : public std::enable_shared_from_this<CurlLane> {
 public:
  static std::expected<std::shared_ptr<CurlLane>, std::string> create(
      const asio::any_io_executor& executor);
  ~CurlLane();

  void start(RobotRequest request, Completion completion, asio::any_io_executor resume_on);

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
  static int on_socket(CURL*, curl_socket_t fd, int what, void* lane, void*);
  static int on_timer(CURLM*, long timeout_ms, void* lane);
  static std::size_t on_header(char* data, std::size_t, std::size_t size, void* transfer);
  static std::size_t on_body(char* data, std::size_t, std::size_t size, void* transfer);

  CURL* take_easy();
  bool configure(Transfer& transfer);
  void arm(const SocketPtr& watched, curl_socket_t fd);
  void wait_for(const SocketPtr& watched, curl_socket_t fd, bool readable);
  void act(curl_socket_t fd, int events);
  void finish_done_transfers();
  void finish(Transfer* transfer, CURLcode code);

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
  return lane;
}

CurlLane::CurlLane(const asio::any_io_executor& executor, CURLM* multi)
    : strand_(asio::make_strand(executor)), multi_(multi), timer_(strand_) {}

CurlLane::~CurlLane() {
  for (CURL* easy : idle_easies_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
}

void CurlLane::start(RobotRequest request, Completion completion, asio::any_io_executor resume_on) {
  asio::post(strand_,
             [self = shared_from_this(), request = std::move(request),
              completion = std::move(completion), resume_on = std::move(resume_on)]() mutable {
               auto* transfer = new Transfer{};
               transfer->request = std::move(request);
               transfer->completion = std::move(completion);
               transfer->completion_executor = std::move(resume_on);
               transfer->easy = self->take_easy();
               if (!transfer->easy || !self->configure(*transfer)) {
                 self->finish(transfer, CURLE_FAILED_INIT);
                 return;
               }
               if (curl_multi_add_handle(self->multi_, transfer->easy) != CURLM_OK)
                 self->finish(transfer, CURLE_FAILED_INIT);
             });
}

CURL* CurlLane::take_easy() {
  if (idle_easies_.empty()) return curl_easy_init();
  CURL* easy = idle_easies_.back();
  idle_easies_.pop_back();
  curl_easy_reset(easy);
  return easy;
}

bool CurlLane::configure(Transfer& transfer) {
  CURL* easy = transfer.easy;
  const auto& request = transfer.request;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);  // the client's path exactly, "/../" included
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  // Only web addresses, also where a redirect leads: never ftp, file or the like.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_OPENSOCKETFUNCTION, &CurlLane::open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlLane::close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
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
  if (request.method != "HEAD" && (!request.body.empty() || chunked)) {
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
  return ok;
}

curl_socket_t CurlLane::open_socket(void* lane_ptr, curlsocktype purpose, curl_sockaddr* address) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM ||
      (address->family != AF_INET && address->family != AF_INET6))
    return CURL_SOCKET_BAD;
  auto watched = std::make_shared<WatchedSocket>(lane->strand_);
  boost::system::error_code ec;
  watched->socket.open(address->family == AF_INET ? tcp::v4() : tcp::v6(), ec);
  if (ec) return CURL_SOCKET_BAD;
  curl_socket_t fd = watched->socket.native_handle();
  lane->sockets_[fd] = std::move(watched);
  return fd;
}

int CurlLane::close_socket(void* lane_ptr, curl_socket_t fd) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  auto found = lane->sockets_.find(fd);
  if (found == lane->sockets_.end()) return ::close(fd);
  found->second->closed = true;
  boost::system::error_code ec;
  found->second->socket.close(ec);
  lane->sockets_.erase(found);
  return 0;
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
  // The reactor reports edges only: readiness that came before the wait was queued would
  // never be reported, so look once now and act on it directly.
  pollfd probe{fd, static_cast<short>(readable ? POLLIN : POLLOUT), 0};
  if (::poll(&probe, 1, 0) > 0) {
    asio::post(strand_, [self = shared_from_this(), watched, fd, readable] {
      int mask = readable ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!watched->closed && (watched->wanted & mask))
        self->act(fd, readable ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    });
  }
}

int CurlLane::on_timer(CURLM*, long timeout_ms, void* lane_ptr) {
  auto* lane = static_cast<CurlLane*>(lane_ptr);
  if (timeout_ms < 0) {
    lane->timer_.cancel();
    return 0;
  }
  // Never act from inside libcurl's callback: the timer's handler runs later.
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
    curl_multi_remove_handle(multi_, message->easy_handle);
    finish(transfer, code);
  }
}

std::size_t CurlLane::on_header(char* data, std::size_t, std::size_t size, void* transfer_ptr) {
  auto& transfer = *static_cast<Transfer*>(transfer_ptr);
  std::string_view line(data, size);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a 1xx or a redirect): only the last one's headers are kept.
    transfer.reply.headers.clear();
    transfer.reply.body.clear();
    transfer.head_has_location = false;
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
  if (iequals(name, "Location")) transfer.head_has_location = true;
  transfer.reply.headers.push_back(
      Header{std::string(name), std::string(trim(line.substr(colon + 1)))});
  return size;
}

std::size_t CurlLane::on_body(char* data, std::size_t, std::size_t size, void* transfer_ptr) {
  auto& transfer = *static_cast<Transfer*>(transfer_ptr);
  transfer.head_complete = true;
  transfer.reply.body.append(data, size);
  return size;
}

void CurlLane::finish(Transfer* transfer, CURLcode code) {
  RobotResult result;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->reply.status = static_cast<unsigned>(status);
    result = std::move(transfer->reply);
  } else {
    char* effective = nullptr;
    if (transfer->easy) curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string for_url =
        " for url (" + url_for_message(effective ? effective : transfer->request.url) + ")";
    bool bad_address = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
    if (code == CURLE_FAILED_INIT || (bad_address && !transfer->redirected)) {
      result = std::unexpected(RobotFailure{FailureStep::Build, "builder error" + for_url});
    } else if (code == CURLE_TOO_MANY_REDIRECTS || bad_address) {
      result =
          std::unexpected(RobotFailure{FailureStep::Execute, "error following redirect" + for_url});
    } else if (transfer->head_complete) {
      result = std::unexpected(
          RobotFailure{FailureStep::BodyRead, "error decoding response body" + for_url});
    } else {
      result =
          std::unexpected(RobotFailure{FailureStep::Execute, "error sending request" + for_url});
    }
  }
  if (transfer->easy) idle_easies_.push_back(transfer->easy);
  curl_slist_free_all(transfer->header_lines);
  auto completion = std::move(transfer->completion);
  auto executor = std::move(transfer->completion_executor);
  delete transfer;
  asio::post(executor, [completion = std::move(completion), result = std::move(result)]() mutable {
    std::move(completion)(std::move(result));
  });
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
        lane->start(std::move(request), Completion(std::move(handler)), std::move(resume_on));
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace velkor::http
