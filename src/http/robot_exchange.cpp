#include "http/robot_exchange.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "text/text.hpp"

namespace velkor::http {

namespace {

// Header lines come with their line end; values are trimmed of it too.
std::string_view trim(std::string_view text) {
  return text::trim(text, " \t\r\n");
}

constexpr int MAX_REDIRECTS = 10;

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

// `location` read against `base` as libcurl works out where a redirect leads without
// following it: a Location it cannot read is taken as it stands.
std::string resolve_redirect(const std::string& base, const std::string& location) {
  CURLU* parsed = curl_url();
  if (!parsed) return location;
  std::string resolved = location;
  if (curl_url_set(parsed, CURLUPART_URL, base.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      resolved = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(parsed);
  return resolved;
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
  constexpr std::string_view HTTP_SCHEME = "http://";
  if (!url.starts_with(HTTP_SCHEME)) return std::string(url);
  auto authority_end = url.find_first_of("/?#", HTTP_SCHEME.size());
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

}  // namespace

RobotExchange::~RobotExchange() {
  curl_slist_free_all(header_lines_);
}

bool RobotExchange::configure(CURL* easy) {
  CurlOptions set{easy};
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);  // the client's path exactly, "/../" included
  // Redirects are followed here, not by libcurl: it would keep the method and the client's
  // Content-Length while it drops the body.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  bool chunked = declares_chunked(request_.headers);
  set_method_and_body(set, chunked);
  build_header_lines(chunked);
  set(CURLOPT_HTTPHEADER, header_lines_);
  return set.ok;
}

void RobotExchange::set_method_and_body(CurlOptions& set, bool chunked) const {
  // The method: HEAD needs NOBODY (a custom HEAD waits for a body that never comes).
  if (request_.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request_.method != "GET" || !request_.body.empty() || chunked) {
    set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  // The body goes out with the framing its headers announce: chunked when they say so
  // (libcurl chunks it), else the client's own Content-Length or one libcurl adds.
  if (request_.body_stream) {
    // The client's Content-Length goes out with the header lines; a chunked body (or one
    // of unknown length) libcurl chunks as it reads it, from the lane's read callback.
    auto length = chunked ? std::nullopt : content_length_of(request_.headers);
    set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, length ? static_cast<curl_off_t>(*length) : curl_off_t{-1});
  } else if (request_.method != "HEAD" && (!request_.body.empty() || chunked)) {
    set(CURLOPT_POSTFIELDS, request_.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
  }
}

// Header lines exactly as the client sent them. "Name;" is libcurl's way to send an empty
// value; "Name:" removes a header libcurl would add of its own.
void RobotExchange::build_header_lines(bool chunked) {
  curl_slist_free_all(std::exchange(header_lines_, nullptr));
  bool has_content_type = false, has_expect = false;
  std::string line;
  for (const auto& header : request_.headers) {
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
    header_lines_ = curl_slist_append(header_lines_, line.c_str());
  }
  if (!has_content_type) header_lines_ = curl_slist_append(header_lines_, "Content-Type:");
  if (!has_expect) header_lines_ = curl_slist_append(header_lines_, "Expect:");
}

bool RobotExchange::head_is_followed_redirect() const {
  return is_followed_redirect(head_status_) && head_has_location_;
}

void RobotExchange::take_header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new reply (after a 1xx or a redirect): only the last one's headers are kept.
    reply_.headers.clear();
    reply_.body.clear();
    head_has_location_ = false;
    reply_.reason = reason_of_status_line(line);
    auto space = line.find(' ');
    head_status_ = space == std::string_view::npos
                       ? 0
                       : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return;
  }
  if (trim(line).empty()) {
    bool informational = head_status_ >= 100 && head_status_ < 200;
    bool redirect = head_is_followed_redirect();
    if (!informational && !redirect) head_complete_ = true;
    if (redirect) redirected_ = true;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!reply_.headers.empty()) {
      auto& value = reply_.headers.back().value;
      value += ' ';
      value += trim(line);
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  auto name = line.substr(0, colon);
  if (iequals(name, "Location") && !trim(line.substr(colon + 1)).empty()) head_has_location_ = true;
  reply_.headers.push_back(Header{std::string(name), std::string(trim(line.substr(colon + 1)))});
}

bool RobotExchange::accepts_body() {
  if (head_is_followed_redirect()) return false;
  head_complete_ = true;
  return true;
}

Response RobotExchange::take_reply(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return take_reply(static_cast<unsigned>(status));
}

Response RobotExchange::take_reply(unsigned status) {
  reply_.status = status;
  return std::exchange(reply_, Response{});
}

std::optional<std::string> RobotExchange::redirect_url() const {
  std::optional<std::string_view> location;
  for (const auto& header : reply_.headers)
    if (iequals(header.name, "Location") && !header.value.empty()) {
      location = header.value;
      break;
    }
  if (!location) return std::nullopt;
  return resolve_redirect(request_.url, std::string(*location));
}

bool RobotExchange::follow_redirect(CURL* easy, CURLcode& code) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* next_url = nullptr;
  if (is_followed_redirect(status) && head_has_location_)
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next_url);
  return follow_redirect(static_cast<unsigned>(status), next_url, code);
}

RedirectHistory RobotExchange::history() const {
  return {.followed = redirects_followed_, .redirected = redirected_, .first_url = first_url_};
}

bool RobotExchange::follow_redirect(unsigned status, const char* next_url, CURLcode& code) {
  if (!is_followed_redirect(status) || !head_has_location_) return false;
  // A body streamed on from the client cannot be sent a second time: the redirect goes to
  // the client as it came.
  if (request_.body_stream) return false;
  redirected_ = true;
  if (redirects_followed_ == MAX_REDIRECTS) {
    code = CURLE_TOO_MANY_REDIRECTS;
    return false;
  }
  if (!next_url) {
    code = CURLE_URL_MALFORMAT;
    return false;
  }
  if (first_url_.empty()) first_url_ = request_.url;
  redirect_request(request_, status, next_url, first_url_);
  ++redirects_followed_;
  reply_ = Response{};
  head_status_ = 0;
  head_has_location_ = false;
  head_complete_ = false;
  curl_slist_free_all(std::exchange(header_lines_, nullptr));
  return true;
}

RobotFailure RobotExchange::failure_of(CURL* easy, CURLcode code) const {
  char* effective = nullptr;
  if (easy) curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  long sent = 0;
  if (easy) curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
  return failure_of(code, effective ? std::string_view(effective) : request_.url, sent != 0);
}

RobotFailure RobotExchange::failure_of(CURLcode code, std::string_view effective_url,
                                       bool request_sent) const {
  std::string for_url = " for url (" + url_for_message(effective_url) + ")";
  // libcurl also calls a reply that is not HTTP an unsupported protocol; that one came
  // after the request went out, so it is a failed exchange, not an address it refused.
  bool bad_address =
      (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) && !request_sent;
  if (code == CURLE_FAILED_INIT || (bad_address && !redirected_))
    return {FailureStep::Build, "builder error" + for_url};
  if (code == CURLE_TOO_MANY_REDIRECTS || bad_address)
    return {FailureStep::Execute, "error following redirect" + for_url};
  if (head_complete_) return {FailureStep::BodyRead, "error decoding response body" + for_url};
  return {FailureStep::Execute, "error sending request" + for_url};
}

}  // namespace velkor::http
