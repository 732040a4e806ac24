/*
 * Turns a request path into a served asset. The path is percent-decoded and normalized into a
 * table key. The key is then tried as given, with ".html", as a directory index and finally as the
 * page shell, and the first one present is decompressed. The content type comes from the bytes
 * first and the extension second. Every HTML response gets a content-security policy whose script
 * sources are completed with that page's hashes.
 */
#include "assets/serving.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "text/text.hpp"

namespace velkor::assets {

namespace {

constexpr std::string_view PAGE_SHELL = "/index.html";

// Lower-cases byte by byte through std::tolower; the unsigned char cast keeps bytes above 0x7F a
// valid argument.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The extension of the last path component, lower-cased, without its dot.
std::string extension_of(std::string_view key) {
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole key is the name.
  // Example: "/a/b.JS" gives the name "b.JS" and the extension "js".
  const std::string_view name = key.substr(key.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  // A name without a dot has an empty extension, which type_of_extension never matches.
  return dot == std::string_view::npos ? std::string() : lower(name.substr(dot + 1));
}

bool starts_with(const std::vector<std::uint8_t>& bytes, std::string_view magic) {
  return bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

bool is_html_space(std::uint8_t b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f';
}

// Markup that only HTML documents begin with, as browsers sniff it.
bool looks_like_html(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::array<std::string_view, 17> markers = {"<!doctype html",
                                                               "<html",
                                                               "<head",
                                                               "<script",
                                                               "<iframe",
                                                               "<h1",
                                                               "<div",
                                                               "<font",
                                                               "<table",
                                                               "<a",
                                                               "<style",
                                                               "<title",
                                                               "<b",
                                                               "<body",
                                                               "<br",
                                                               "<p",
                                                               "<!--"};
  // Leading HTML whitespace is skipped. If the text is only whitespace, at reaches bytes.size()
  // and every marker fails its bounds check.
  std::size_t at = 0;
  while (at < bytes.size() && is_html_space(bytes[at])) ++at;
  for (std::string_view marker : markers) {
    const std::size_t end = at + marker.size();
    // A marker counts only when a space or '>' follows it, so "<body>" matches "<body" but not
    // "<b". The byte after the marker must exist, which also keeps the comparison below in range.
    if (end >= bytes.size() || (bytes[end] != ' ' && bytes[end] != '>')) continue;
    if (std::equal(marker.begin(), marker.end(), bytes.begin() + at,
                   [](char m, std::uint8_t b) { return m == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

bool is_binary(std::uint8_t b) {
  // Control bytes that mark binary data. Tab, line feed, form feed, carriage return (0x09, 0x0A,
  // 0x0C, 0x0D) and escape (0x1B) still count as text.
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

// What the bytes themselves say; "text/plain" when they only show that they are text.
std::optional<std::string_view> sniff(const std::vector<std::uint8_t>& bytes) {
  // Image signatures are checked before the HTML and text tests.
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "image/gif";
  if (starts_with(bytes, "\xff\xd8\xff")) return "image/jpeg";
  // RIFF is a container whose bytes 8 to 11 name the format, so a RIFF file that is not WebP falls
  // through.
  if (starts_with(bytes, "RIFF") && bytes.size() >= 12 &&
      std::equal(bytes.begin() + 8, bytes.begin() + 12, "WEBP")) {
    return "image/webp";
  }
  // The explicit length is needed because the signature holds NUL bytes, which would end a C
  // string.
  if (starts_with(bytes, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (looks_like_html(bytes)) return "text/html";
  // An empty body is never called text; it falls back to the extension or to
  // application/octet-stream.
  if (!bytes.empty() && std::none_of(bytes.begin(), bytes.end(), is_binary)) return "text/plain";
  return std::nullopt;
}

std::optional<std::string_view> type_of_extension(std::string_view extension) {
  if (extension == "html") return "text/html";
  if (extension == "js") return "text/javascript";
  if (extension == "css") return "text/css";
  if (extension == "json") return "application/json";
  if (extension == "png") return "image/png";
  return std::nullopt;
}

}  // namespace

std::string asset_key_for(std::string_view request_path) {
  // One trailing slash is dropped before decoding, so "/docs/" and "/docs" give the same key.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string decoded = text::percent_decode(request_path);
  // An empty path maps to the page's index.
  if (decoded.empty()) decoded = "index.html";

  std::string key;
  std::string_view rest = decoded;
  // Empty and "." components are dropped and the rest are joined with single slashes. Example:
  // "a//./b" becomes "/a/b".
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    key += '/';
    key += component;
  }
  // A path made only of slashes and "." components gives "/", for example "/./".
  return key.empty() ? std::string("/") : key;
}

std::string content_type_for(std::string_view key, const std::vector<std::uint8_t>& bytes) {
  const std::string extension = extension_of(key);
  // SVG is XML text to a sniffer; only the name tells that it is an image.
  if (extension == "svg") return "image/svg+xml";
  const std::optional<std::string_view> sniffed = sniff(bytes);
  // A sniffed image or HTML type wins over the name. Plain text defers to the extension, so a
  // ".js" file that merely looks like text is served as text/javascript.
  if (sniffed && *sniffed != "text/plain") return std::string(*sniffed);
  if (const std::optional<std::string_view> by_name = type_of_extension(extension)) {
    return std::string(*by_name);
  }
  // For an unknown extension the result is text/plain if the bytes proved to be text, and
  // application/octet-stream otherwise.
  return std::string(sniffed.value_or("application/octet-stream"));
}

std::string completed_policy(std::string_view configured_policy,
                             const std::vector<CspHash>& hashes) {
  std::string sources;
  for (const CspHash& hash : hashes) {
    // Each hash gets a leading space so it can be appended straight after a directive's sources.
    sources += ' ';
    sources += hash.text;
  }

  std::string policy;
  bool has_script_src = false;
  std::string_view rest = configured_policy;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    // Directives are split on ';' and trimmed. Empty ones, from ";;" or a trailing ';', are
    // dropped, and the rest are joined again with "; ".
    const std::string_view directive = text::trim(rest.substr(0, semicolon), " \t\n\v\f\r");
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    if (directive.empty()) continue;
    if (!policy.empty()) policy += "; ";
    policy += directive;
    // The directive name ends at the first space or tab and is compared without regard to case.
    const std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
    if (lower(name) == "script-src") {
      // Every script-src directive gets the hashes. Example: "default-src 'self'; script-src
      // 'self'" with hash H becomes "default-src 'self'; script-src 'self' H".
      policy += sources;
      has_script_src = true;
    }
  }
  // When there is no script-src, one is added that allows same-origin scripts plus the hashes. An
  // empty configured policy gives just "script-src 'self'" and the hashes.
  if (!has_script_src) {
    if (!policy.empty()) policy += "; ";
    policy += "script-src 'self'";
    policy += sources;
  }
  return policy;
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table,
                                       std::string_view request_path,
                                       std::string_view configured_policy) {
  const std::string key = asset_key_for(request_path);
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string(PAGE_SHELL)}) {
    // find only checks that the key is present; get_asset looks it up again and decompresses it.
    if (table.asset_map().find(candidate) == nullptr) continue;
    // A damaged stream is an error, never a reason to serve another asset in its place.
    std::optional<std::vector<std::uint8_t>> bytes = table.get_asset(candidate);
    if (!bytes) return std::nullopt;
    ServedAsset served{std::move(*bytes), "", std::nullopt};
    // The type is judged from the requested key's extension together with the candidate's bytes.
    // So "/about", served from "/about.html", has no extension, and sniffing decides its type.
    served.content_type = content_type_for(key, served.bytes);
    // Only HTML candidates carry a policy, and that includes the page shell served for an unknown
    // path.
    if (candidate.ends_with(".html")) {
      served.content_security_policy =
          completed_policy(configured_policy, table.policy_hashes_for(candidate));
    }
    return served;
  }
  // Reached only when even the page shell is missing from the table.
  return std::nullopt;
}

}  // namespace velkor::assets
