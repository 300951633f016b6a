/*
 * Builds the desktop app's fixed configuration and draws its window icon in code. build_app_config
 * fills one AppConfig from constants and the two build macros, and fails as a whole when the
 * version constant does not parse as three plain numbers. The icon is computed pixel by pixel from
 * distances to its shapes, without reading an image. The functions keep no state between calls.
 */
#include "corvane/desktop/app_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "corvane/desktop/data_dir.hpp"
#include "corvane/desktop/lib.hpp"

// Given by the build (CMake cache variables), so that a release sets its own server and key and no
// key material lives in the sources.
#ifndef CORVANE_UPDATE_ENDPOINT
#define CORVANE_UPDATE_ENDPOINT ""
#endif
#ifndef CORVANE_UPDATER_PUBKEY
#define CORVANE_UPDATER_PUBKEY ""
#endif

namespace corvane::desktop {

using core::AppError;
using core::AppErrorCode;

// Each part must be digits only, without a leading zero, and fit 32 bits; a fault leaves the loop
// for the one error at the end. "1.4.12" gives 1, 4 and 12. "1.04.2" stops at "04", "1.2" at the
// missing second dot, and "1.2.3-beta" because the number ends before the dash.
core::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::string_view rest = text;
    for (size_t i = 0; i < 3; ++i) {
        const size_t dot = i < 2 ? rest.find('.') : rest.size();
        if (dot == std::string_view::npos) break;
        const std::string_view part = rest.substr(0, dot);
        const bool leading_zero = part.size() > 1 && part.front() == '0';
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        if (part.empty() || leading_zero || ec != std::errc() || end != part.data() + part.size()) break;
        if (i == 2) return v;
        rest.remove_prefix(dot + 1);
    }
    return AppError::make(AppErrorCode::InvalidInput, "Not a semantic version: " + std::string(text));
}

core::Result<AppConfig> build_app_config() {
    AppConfig c;
    c.product_name = "Corvane";
    c.version = kVersion;
    CV_ASSIGN(c.semantic_version, parse_semantic_version(c.version));
    c.identifier = kBundleIdentifier;
    c.package_name = "corvane-desktop";
    c.frontend_entry = "index.html";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/corvane.svg"};
    c.window.label = "main";
    c.window.entry = c.frontend_entry;
    c.window.width = 1100;
    c.window.height = 760;
    c.window.min_width = 860;
    c.window.min_height = 580;
    // The list is set only when the build names an endpoint, so no blank entry gets into it.
    if (const std::string endpoint = CORVANE_UPDATE_ENDPOINT; !endpoint.empty())
        c.updater.endpoints = {endpoint};
    c.updater.public_key = CORVANE_UPDATER_PUBKEY;
    return c;
}

// The icon of icons/corvane.svg drawn in code: a rounded dark square with a sky-blue ring (the lens)
// and a white dot, with soft edges.
std::vector<uint8_t> window_icon_rgba() {
    constexpr int kSide = 32;
    std::vector<uint8_t> px(kSide * kSide * 4, 0);
    // Turns the distance inside an edge into opacity over one pixel: 0.5 inside gives 1, on the
    // edge 0.5, and 0.5 outside 0.
    auto coverage = [](double distance_inside) { return std::clamp(distance_inside + 0.5, 0.0, 1.0); };
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // Rounded square 1..31 with corner radius 7.
            const double qx = std::max(std::abs(cx - 16.0) - 8.0, 0.0),
                         qy = std::max(std::abs(cy - 16.0) - 8.0, 0.0);
            const double square = 7.0 - std::hypot(qx, qy);
            const double r = std::hypot(cx - 16.0, cy - 16.0);
            // The ring covers radii 7 to 11 and the dot radii 0 to 3, so even their soft edges do
            // not meet.
            const double ring = 2.0 - std::abs(r - 9.0);
            const double dot = 3.0 - r;
            double red = 15, green = 23, blue = 42;  // slate
            const double a_ring = coverage(ring), a_dot = coverage(dot);
            red = red * (1 - a_ring) + 56 * a_ring, green = green * (1 - a_ring) + 189 * a_ring,
            blue = blue * (1 - a_ring) + 248 * a_ring;
            red = red * (1 - a_dot) + 255 * a_dot, green = green * (1 - a_dot) + 255 * a_dot,
            blue = blue * (1 - a_dot) + 255 * a_dot;
            uint8_t* p = &px[static_cast<size_t>(y * kSide + x) * 4];
            p[0] = static_cast<uint8_t>(std::lround(red));
            p[1] = static_cast<uint8_t>(std::lround(green));
            p[2] = static_cast<uint8_t>(std::lround(blue));
            // Only alpha follows the square; the colour channels are not multiplied by it.
            p[3] = static_cast<uint8_t>(std::lround(255 * coverage(square)));
        }
    }
    return px;
}

}  // namespace corvane::desktop
