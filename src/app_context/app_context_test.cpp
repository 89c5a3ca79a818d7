/*
 * Checks the finished context against the real embedded assets: identity, windows and their pages,
 * file types, security policy, recordings scope and icon. Each test builds its own context, so
 * none depends on another or on their order. Page lookups go through serve exactly as the window
 * URLs are written, which ties the window list to the asset table.
 */
#include "app_context/app_context.h"

#include <gtest/gtest.h>


namespace vumo::app_context {
namespace {

TEST(AppContext, IdentityAndVersionAgree) {
  const AppContext context = make_app_context(ui_assets::embedded());
  EXPECT_EQ(context.identity.product_name, "Vumo");
  EXPECT_EQ(context.identity.identifier, "com.vumo.dictation");
  EXPECT_EQ(context.identity.package_name, "vumo");
  EXPECT_EQ(context.identity.description, "Vumo");
  const SemanticVersion v = context.identity.semver;
  // The version is kept twice, as text and as numbers. Rebuilding the text from the numbers
  // catches an update made to only one of them.
  EXPECT_EQ(context.identity.version,
            std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch));
  EXPECT_EQ(context.identity.version, "0.10.0");
  EXPECT_TRUE(context.updater.endpoints.empty());
  EXPECT_TRUE(context.updater.pubkey.empty());
  EXPECT_FALSE(context.security.freeze_prototype);
  // Compares addresses: the context must point at the one shared table, not at an equal copy.
  EXPECT_EQ(context.capabilities, &capability_table());
}

TEST(AppContext, WindowsLoadTheirPagesFromTheTable) {
  const AppContext context = make_app_context(ui_assets::embedded());
  ASSERT_EQ(context.windows.size(), 2u);
  EXPECT_EQ(context.windows[0].label, "main");
  EXPECT_EQ(context.windows[0].title, "Vumo");
  EXPECT_TRUE(context.windows[0].visible_at_start);
  EXPECT_EQ(context.windows[1].label, "recording_overlay");
  EXPECT_EQ(context.windows[1].title, "Recording");
  EXPECT_FALSE(context.windows[1].visible_at_start);

  auto main_page = context.serve(context.windows[0].url);
  ASSERT_TRUE(main_page.has_value());
  EXPECT_EQ(main_page->path, "/index.html");
  EXPECT_EQ(main_page->mime_type, "text/html");
  const std::string html(main_page->bytes.begin(), main_page->bytes.end());
  EXPECT_NE(html.find("<title>Vumo</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

  // This URL has no leading slash, so the lookup also exercises the branch of serve that adds one.
  auto overlay = context.serve(context.windows[1].url);
  ASSERT_TRUE(overlay.has_value());
  EXPECT_EQ(overlay->path, "/src/overlay/index.html");
  const std::string overlay_html(overlay->bytes.begin(), overlay->bytes.end());
  EXPECT_NE(overlay_html.find("<title>Recording Overlay</title>"), std::string::npos);
  EXPECT_NE(overlay_html.find("background: transparent"), std::string::npos);

  EXPECT_EQ(context.serve("")->path, "/index.html");
  EXPECT_EQ(context.serve("/?x=1")->path, "/index.html");
  EXPECT_FALSE(context.serve("/missing.js").has_value());
  // serve does not fold ".." away, so this request does not turn into "/index.html".
  EXPECT_FALSE(context.serve("/../index.html").has_value());
}

TEST(AppContext, EveryFileThePagesNameIsServedWithItsType) {
  const AppContext context = make_app_context(ui_assets::embedded());
  for (const ui_assets::Asset& asset : context.assets.assets) {
    auto served = context.serve(asset.path);
    ASSERT_TRUE(served.has_value()) << asset.path;
    EXPECT_EQ(served->bytes.size(), asset.plain_size);
    // The fallback type means that the extension has no row in mime_type_for. Embedding a file of
    // a new kind fails here until a row is added.
    EXPECT_NE(served->mime_type, "application/octet-stream") << asset.path;
  }
}

TEST(AppContext, PolicyPinsTheScriptsAndInlineStyles) {
  const ui_assets::EmbeddedAssets assets = ui_assets::embedded();
  const std::string policy = make_app_context(assets).security.content_security_policy;
  for (std::string_view hash : assets.script_hashes) {
    EXPECT_NE(policy.find(std::string(hash)), std::string::npos) << hash;
  }
  for (std::string_view hash : assets.style_hashes) {
    EXPECT_NE(policy.find(std::string(hash)), std::string::npos) << hash;
  }
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  // Needs at least one script hash, and needs it directly after 'self'. The loops above would pass
  // on empty hash lists, so this line is what proves that scripts are pinned.
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'sha256-"));
}

TEST(AppContext, AssetProtocolReachesOnlyTheRecordings) {
  const AppContext context = make_app_context(ui_assets::embedded());
  const std::filesystem::path data = "/home/someone/.local/share/com.vumo.dictation";
  // Only the application data folder resolves, so a scope entry with another base would match
  // nothing here. The folder need not exist, because the scope check resolves just the part of a
  // path that does.
  DirectoryResolver dirs = [&](BaseDirectory base) -> std::optional<std::filesystem::path> {
    if (base == BaseDirectory::AppData) return data;
    return std::nullopt;
  };
  const PathScope& scope = context.security.asset_protocol_scope;
  EXPECT_TRUE(path_scope_allows(scope, data / "recordings" / "vumo-1.wav", dirs));
  // Lies inside the data folder but outside "recordings/", so the pattern refuses it; the next
  // path already fails for lying outside the folder.
  EXPECT_FALSE(path_scope_allows(scope, data / "history.db", dirs));
  EXPECT_FALSE(path_scope_allows(scope, "/etc/passwd", dirs));
}

TEST(AppContext, DefaultIconIsAnOpaqueDiscOnTransparency) {
  const WindowIcon icon = make_app_context(ui_assets::embedded()).default_window_icon;
  EXPECT_EQ(icon.size(), 4096u);
  // Alpha is the fourth byte of a pixel. The corner is 21.9 pixels from the centre, beyond the
  // radius of 15, while (16, 16) is 0.71 from it.
  auto alpha = [&](int x, int y) { return icon[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
}  // namespace vumo::app_context
