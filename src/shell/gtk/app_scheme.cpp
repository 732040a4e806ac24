/*
 * Answers the web context's requests for the app scheme from the embedded assets. Each request
 * first has its URI checked against the app origin. Its path is then served by respond_to, and
 * finish_with writes the result back as a status 200 response with the content type and, when
 * there is one, a Content-Security-Policy header. A refused origin or a path with no asset ends
 * the request with a not-found error.
 */
#include "shell/gtk/app_scheme.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/serving.hpp"
#include "shell/backend.hpp"

namespace velkor::shell::gtk {

namespace {

using Response = assets::ServedAsset;

// Without a page table (a context made by hand) the window shows an empty page.
Response empty_page(const context::AppContext& context) {
  std::string_view html =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>velkor</title>"
      "</head><body></body></html>";
  return {{html.begin(), html.end()}, "text/html", context.app.security.content_security_policy};
}

std::optional<Response> respond_to(const context::AppContext& context, std::string_view path) {
  if (!context.assets) return empty_page(context);
  const auto& security = context.app.security;
  auto served = assets::serve_asset(*context.assets, path, security.content_security_policy);
  // When a served asset carries a policy and withhold_policy_completion is set, the configured
  // policy replaces the one serve_asset produced. Assets served without a policy still get none.
  if (served && served->content_security_policy && security.withhold_policy_completion)
    served->content_security_policy = security.content_security_policy;
  return served;
}

// Only the host of the app origin is ours; any other velkor:// address is refused.
bool is_app_origin(std::string_view uri) {
  std::string prefix = std::string(APP_ORIGIN) + "/";
  return uri.starts_with(prefix);
}

void finish_with_error(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with(WebKitURISchemeRequest* request, const Response& response) {
  GBytes* bytes = g_bytes_new(response.bytes.data(), response.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.bytes.size()));
  // Every served response has status 200; failures go through finish_with_error instead.
  webkit_uri_scheme_response_set_status(answer, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  // The type goes into the headers as well, or fetch() sees none.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  if (response.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                response.content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const context::AppContext*>(data);
  if (!is_app_origin(webkit_uri_scheme_request_get_uri(request))) {
    finish_with_error(request, "not an address of the application");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as the root page.
  auto response = respond_to(context, path ? path : "/");
  if (!response) {
    finish_with_error(request, "no such asset");
    return;
  }
  finish_with(request, *response);
}

}  // namespace

void register_app_scheme(WebKitWebContext* web_context, const context::AppContext& context) {
  // No destroy function is passed, so the context stays owned by the caller.
  webkit_web_context_register_uri_scheme(web_context, std::string(APP_SCHEME).c_str(),
                                         on_app_request, const_cast<context::AppContext*>(&context),
                                         nullptr);
}

}  // namespace velkor::shell::gtk
