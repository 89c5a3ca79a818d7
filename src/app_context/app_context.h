// The application context: the constant start-up record that the desktop
// shell receives before it creates any window.
//
// It holds the product's identity, the build and window settings, the plugin
// configuration, the default window icon, the embedded web pages with their
// script hashes and the window capability table. Everything is fixed when the
// program is built; nothing is read from disk or the environment. Built once
// by start-up, then read-only: any thread may read it.
#pragma once

#include "app_context/capabilities.h"
#include "ui/native/ui_assets.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::app_context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct Identity {
  std::string product_name;
  std::string version;
  SemanticVersion semver;
  std::string identifier;  // names the per-user application directories
  std::string package_name;
  std::string description;
  std::string authors;  // names joined by ":"
};

struct WindowSpec {
  std::string label;
  std::string url;  // path into the asset table
  std::string title;
  bool visible_at_start = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct SecuritySettings {
  std::string content_security_policy;
  bool freeze_prototype = false;
  // Files the web views may load through the asset protocol.
  PathScope asset_protocol_scope;
};

inline constexpr int kIconSize = 32;
using WindowIcon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA rows, top first

// A page's bytes as the shell serves them.
struct ServedAsset {
  std::string path;
  std::string mime_type;
  std::vector<unsigned char> bytes;
};

struct AppContext {
  Identity identity;
  // A development build loads the pages from this server instead of the
  // asset table; this program is built for release and never contacts it.
  std::string dev_server_url;
  std::vector<WindowSpec> windows;
  SecuritySettings security;
  UpdaterConfig updater;
  WindowIcon default_window_icon{};
  ui_assets::EmbeddedAssets assets;
  const CapabilityTable* capabilities = nullptr;

  // The page or file a window asks for: "" and "/" are the main page; a path
  // without a leading "/" is taken from the root; a query or fragment is
  // ignored. None when the table has no such file (or it fails to decode).
  std::optional<ServedAsset> serve(std::string_view request_path) const;
};

// The application's icon at `size` x `size` pixels (RGBA rows, top first):
// the default window icon's artwork at any size.
std::vector<std::uint8_t> render_app_icon(int size);

// Builds the context around the embedded assets (and their script hashes).
AppContext make_app_context(const ui_assets::EmbeddedAssets& assets);

// The policy every page is served with: only the application's own files and
// scripts (pinned by their hashes), the inline style sheets by their hashes,
// no plugins, frames or form posts.
std::string content_security_policy(const ui_assets::EmbeddedAssets& assets);

std::string_view mime_type_for(std::string_view path);

}  // namespace vumo::app_context
