/*
 * Checks the application context that create_app_context builds for this app. It covers identity
 * and package details, the single window, security and build settings, the window icon, the
 * embedded page and the command permission table.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velkor::context {
namespace {

// Built once on first use and shared by every test, so the context is not rebuilt for each test.
const AppContext& context() {
  static const AppContext made = create_app_context();
  return made;
}

TEST(AppContext, IdentityAndPackageDetails) {
  const auto& c = context();
  EXPECT_EQ(c.app.product_name, "velkor");
  EXPECT_EQ(c.app.identifier, "com.orbelint.velkor");
  EXPECT_FALSE(c.app.version);
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_FALSE(c.app.global_page_object);
  EXPECT_TRUE(c.app.plugins.empty());
  EXPECT_EQ(c.package.name, "velkor");
  EXPECT_EQ(c.package.version, (SemanticVersion{1, 0, 0, "", ""}));
  EXPECT_EQ(c.package.authors, "Orbelint");
  EXPECT_EQ(c.package.description, "Connect to your Nao Robot");
  EXPECT_EQ(c.package.build_package_name, "velkor");
  EXPECT_TRUE(c.plugin_page_scripts.empty());
  EXPECT_EQ(c.pattern, PagePattern::plain);
}

TEST(AppContext, TheOneWindowDiffersFromTheDefaultsOnlyByItsTitle) {
  const auto& windows = context().app.windows;
  ASSERT_EQ(windows.size(), 1u);
  const WindowSpec& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "velkor");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  // Neither a position nor centering is set.
  EXPECT_FALSE(w.x || w.y || w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.visible && w.focus && w.focusable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar ||
               w.use_https_scheme || w.incognito || w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.devtools);
}

TEST(AppContext, SecurityAndBuildSettings) {
  const auto& c = context();
  EXPECT_EQ(c.app.security.content_security_policy, "default-src 'self'");
  EXPECT_FALSE(c.app.security.withhold_policy_completion);
  EXPECT_FALSE(c.app.security.asset_protocol.enabled);
  // ASSERT first, since the checks below dereference dev_url.
  ASSERT_TRUE(c.app.build.dev_url);
  EXPECT_EQ(c.app.build.dev_url->scheme, "http");
  EXPECT_EQ(c.app.build.dev_url->host, "localhost");
  EXPECT_EQ(c.app.build.dev_url->port, 1420);
  EXPECT_EQ(c.app.build.frontend_dist, "../build");
  EXPECT_EQ(c.app.packaging.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppContext, WindowIconIs32By32Rgba) {
  const Image& icon = context().window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes of RGBA = 4096.
  EXPECT_EQ(icon.rgba.size(), 4096u);
  EXPECT_FALSE(context().other_systems_icon);
}

TEST(AppContext, ThePageComesFromTheEmbeddedTable) {
  // ASSERT so the next line never dereferences an empty assets pointer.
  ASSERT_TRUE(context().assets);
  EXPECT_TRUE(context().assets->asset_map().find("/index.html"));
}

TEST(AppContext, GrantTableHasNinetyLocalGrantsForTheWindowMain) {
  const CommandPermissions& p = context().permissions;
  // Each of the 90 keys carries exactly one grant, limited to the window "main", marked local and
  // without a scope.
  EXPECT_EQ(p.grants.size(), 90u);
  for (const auto& [key, grants] : p.grants) {
    // SCOPED_TRACE names the key in every failure inside this loop.
    SCOPED_TRACE(key);
    EXPECT_TRUE(key.starts_with("plugin:"));
    ASSERT_EQ(grants.size(), 1u);
    ASSERT_EQ(grants[0].windows.size(), 1u);
    EXPECT_EQ(grants[0].windows[0].text(), "main");
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_TRUE(grants[0].local);
    EXPECT_FALSE(grants[0].scope);
  }
  for (const char* key : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                          "plugin:opener|open_url", "plugin:window|title"})
    EXPECT_TRUE(p.grants.contains(key)) << key;
  // Commands outside the grant table, including one without the "plugin:" prefix.
  for (const char* key : {"plugin:window|close", "plugin:opener|open_path", "get_proxy_state"})
    EXPECT_FALSE(p.grants.contains(key)) << key;
  EXPECT_TRUE(p.denies.empty());
  EXPECT_TRUE(p.command_scopes.empty());
  EXPECT_FALSE(p.own_commands_have_permissions);
}

TEST(AppContext, TheLinkOpenerAloneHasAPluginWideScope) {
  const auto& scopes = context().permissions.plugin_scopes;
  // opener is the only plugin with a plugin-wide scope. Its allow list admits URLs with the
  // mailto, tel, http and https schemes, each written as a JSON object.
  ASSERT_EQ(scopes.size(), 1u);
  const Scope& opener = scopes.at("opener");
  EXPECT_EQ(opener.allow,
            (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                      R"({"url":"http://*"})", R"({"url":"https://*"})"}));
  EXPECT_TRUE(opener.deny.empty());
}

}  // namespace
}  // namespace velkor::context
