/*
 * Builds the start-up record from the embedded assets and answers page requests out of it.
 * make_app_context stores the assets and derives the security policy from the same set, so the
 * pinned hashes belong to the pages that serve hands out. serve turns a request into a table key,
 * looks it up, decodes the bytes and picks the type from the key's extension. The icon is computed
 * rather than loaded.
 */
#include "app_context/app_context.h"

#include <algorithm>
#include <cmath>

namespace vumo::app_context {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

// The default window icon: an orange disc with soft edges on transparency.
WindowIcon make_default_icon() {
  // The copy is unchecked, so the rendered size must stay kIconSize: 32 * 32 * 4 gives 4096 bytes
  // on both sides.
  const std::vector<std::uint8_t> rgba = render_app_icon(kIconSize);
  WindowIcon icon{};
  std::copy(rgba.begin(), rgba.end(), icon.begin());
  return icon;
}

// Puts one space before each source and adds no quotes, so the hashes must arrive already quoted.
// With no sources the head stands alone.
std::string join_sources(std::string_view head, std::span<const std::string_view> sources) {
  std::string out(head);
  for (std::string_view source : sources) out.append(" ").append(source);
  return out;
}

}  // namespace

std::vector<std::uint8_t> render_app_icon(int size) {
  std::vector<std::uint8_t> icon(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  const double centre = (size - 1) / 2.0;
  const double radius = size / 2.0 - size / 32.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double distance = std::hypot(x - centre, y - centre);
      // Coverage falls from 1 to 0 over one pixel across the rim, which softens the edge. At size
      // 32 the centre is 15.5 and the radius 15: pixel (16, 16) lies 0.71 away and gets alpha 255,
      // pixel (0, 0) lies 21.9 away and gets 0, and a distance of exactly 15 would give 0.5,
      // rounded to 128.
      const double coverage = std::clamp(radius - distance + 0.5, 0.0, 1.0);
      std::uint8_t* px = &icon[static_cast<std::size_t>((y * size + x) * 4)];
      px[0] = 0xe8;
      px[1] = 0x61;
      px[2] = 0x2f;
      px[3] = static_cast<std::uint8_t>(std::lround(coverage * 255.0));
    }
  }
  return icon;
}

std::string content_security_policy(const ui_assets::EmbeddedAssets& assets) {
  std::string policy = "default-src 'self'; ";
  policy += join_sources("script-src 'self'", assets.script_hashes) + "; ";
  policy += join_sources("style-src 'self'", assets.style_hashes) + "; ";
  // base-uri and form-action do not fall back to default-src, so they are closed only by being
  // named here.
  policy +=
      "img-src 'self' blob:; media-src 'self' blob:; font-src 'self'; connect-src 'self'; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
  return policy;
}

std::string_view mime_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"},      {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
  };
  for (const Type& type : kTypes) {
    if (path.ends_with(type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> AppContext::serve(std::string_view request_path) const {
  // Without either mark find_first_of gives npos and substr keeps the whole request. "/?x=1"
  // becomes "/" and so reaches the main page.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string key;
  if (path.empty() || path == "/") {
    key = kIndexPage;
  } else if (path.front() != '/') {
    key = "/" + std::string(path);
  } else {
    key = path;
  }
  const ui_assets::Asset* asset = ui_assets::find(assets, key);
  if (asset == nullptr) return std::nullopt;
  auto bytes = ui_assets::decode(*asset);
  if (!bytes) return std::nullopt;
  return ServedAsset{key, std::string(mime_type_for(key)), std::move(*bytes)};
}

AppContext make_app_context(const ui_assets::EmbeddedAssets& assets) {
  AppContext context;
  context.identity = Identity{
      .product_name = "Vumo",
      .version = "0.10.0",
      .semver = {0, 10, 0},
      .identifier = "com.vumo.dictation",
      .package_name = "vumo",
      .description = "Vumo",
      .authors = "Vumo developers",
  };
  context.dev_server_url = "http://localhost:1420/";
  context.windows = {
      {.label = std::string(kMainWindow), .url = "/", .title = "Vumo", .visible_at_start = true},
      {.label = std::string(kOverlayWindow),
       .url = "src/overlay/index.html",
       .title = "Recording",
       .visible_at_start = false},
  };
  context.security = SecuritySettings{
      .content_security_policy = content_security_policy(assets),
      .freeze_prototype = false,
      .asset_protocol_scope = {.allow = {{BaseDirectory::AppData, "recordings/**"}}, .deny = {}},
  };
  context.updater = UpdaterConfig{.endpoints = {}, .pubkey = ""};
  context.default_window_icon = make_default_icon();
  context.assets = assets;
  // The table is a function-local static, so this pointer stays valid for every copy of the
  // context until the program exits.
  context.capabilities = &capability_table();
  return context;
}

}  // namespace vumo::app_context
