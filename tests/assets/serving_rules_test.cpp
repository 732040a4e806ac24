/*
 * Tests the serving rules one at a time: turning a request path into an asset key, choosing a
 * content type, and completing a Content-Security-Policy with script hashes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/serving.hpp"

namespace velkor::assets {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(AssetKeyFor, NormalisesRequestPaths) {
  // Root and empty map to /index.html, and one trailing slash is dropped. Percent escapes are
  // decoded, %2F even into a separator, while malformed escapes stay literal. Empty and "."
  // components vanish.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/valid.svg/", "/valid.svg"},
      {"/valid%2Esvg", "/valid.svg"},
      {"/valid%2esvg", "/valid.svg"},
      {"/_app/version.json", "/_app/version.json"},
      {"/settings", "/settings"},
      {"/docs/", "/docs"},
      {"//a//b", "/a/b"},
      {"/./a/./b", "/a/b"},
      {"/a%2Fb", "/a/b"},
      {"/a%20b", "/a b"},
      {"/%zz", "/%zz"},
      {"/%4", "/%4"},
      {"/100%", "/100%"},
      {"//", "/"},
      {"/a//", "/a"},  // only one trailing slash is removed; the empty component is dropped
  };
  for (const auto& [request, key] : cases) EXPECT_EQ(asset_key_for(request), key) << request;
}

TEST(ContentTypeFor, SvgByNameThenSniffedBytesThenExtension) {
  // Built with an explicit length of 16 because the signature holds NUL bytes, where a plain C
  // string would stop.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string html = "<!doctype html>\n<html lang=\"en\"></html>";
  struct Case {
    std::string key;
    std::string body;
    std::string type;
  };
  // The precedence shows in these cases. "/missing.js" starting with "<HTML>" after whitespace is
  // HTML despite its extension. "/logo" is PNG by its bytes alone, and "/Logo.PNG" is PNG by its
  // extension whatever its bytes.
  const std::vector<Case> cases = {
      {"/valid.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "image/svg+xml"},
      {"/index.html", html, "text/html"},
      {"/settings", html, "text/html"},
      {"/missing.js", "\n  <HTML>", "text/html"},
      {"/a.js", "export const env={}", "text/javascript"},
      {"/a.css", "body{margin:0}", "text/css"},
      {"/_app/version.json", "{\"version\":\"1\"}", "application/json"},
      {"/favicon.png", png, "image/png"},
      {"/logo", png, "image/png"},
      {"/Logo.PNG", "not an image", "image/png"},
      {"/notes.txt", "plain words", "text/plain"},
      {"/blob.bin", std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.key, bytes(c.body)), c.type) << c.key;
}

TEST(CompletedPolicy, AddsAScriptSourceDirectiveWithEveryHash) {
  const std::vector<CspHash> hashes = {{CspHashKind::script, "'sha256-a'"},
                                       {CspHashKind::script, "'sha256-b'"}};
  EXPECT_EQ(completed_policy("default-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(completed_policy("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
  // An existing script-src directive gets the hashes appended and loses its trailing ';'. An empty
  // policy yields the directive without a leading separator.
  EXPECT_EQ(completed_policy("default-src 'self'; script-src 'self' 'wasm-unsafe-eval';", hashes),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(completed_policy("", hashes), "script-src 'self' 'sha256-a' 'sha256-b'");
}

}  // namespace
}  // namespace velkor::assets
