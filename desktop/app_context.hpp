// The built-in application configuration of kessimbar-manager-desktop: name, version and
// identifier, the one window "main", the embedded start page, the icons and the rule that only
// the application's own pages in that window may call commands. Nothing is read at run time.
#pragma once

#include <string>

#include "common/version.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/config.hpp"

namespace kessimbar::desktop {

inline constexpr const char* kProductName = "Kessimbar Manager";
inline constexpr const char* kVersion = common::kVersion;
inline constexpr const char* kIdentifier = "app.kessimbar.manager.desktop";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kStartPageKey = "/index.html";

// The configuration, the embedded start page (Brotli-compressed) and the default window icon
// (32 x 32 RGBA, 4,096 bytes). Cannot fail: the version text is fixed.
framework::Context build_app_context();

// The start page address: the asset origin over plain HTTP followed by "/index.html". It is
// also the default return address of the companion link.
std::string start_page_address(const framework::App& app);

}  // namespace kessimbar::desktop
