// The page as the program carries it: a table from each file's path (with a leading "/") to its
// brotli-compressed contents, generated at build time from web/dist. Both hosts serve these files
// decompressed: the window under its own app origin, the loopback host over HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvane/core/result.hpp"
#include "corvane/desktop/loopback_host.hpp"

namespace corvane::desktop {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/assets/index-....js"
    std::span<const unsigned char> compressed;
    size_t plain_size;
};

// In the order of their paths.
std::span<const EmbeddedFile> embedded_web_files();
// True when the build found no page and embedded a small page that says so.
bool embedded_page_is_placeholder();

// Decompresses brotli data that must come out exactly `plain_size` bytes long.
core::Result<std::string> brotli_decompress(std::span<const unsigned char> compressed, size_t plain_size);

// "text/html; charset=utf-8" for .html, "text/javascript; charset=utf-8" for .js, ... by extension;
// "application/octet-stream" for anything unknown.
std::string content_type_for(std::string_view path);

// One embedded file by its path (with or without the leading "/"), decompressed; none when absent.
const EmbeddedFile* find_embedded_file(std::string_view path);

// The program's own 32 x 32 icon as PNG (bundle/icons/32x32.png), for a page that has no favicon.
std::string_view builtin_icon_png();

// Every embedded file, decompressed and with its brotli form, keyed without the leading "/" as the
// loopback host looks them up.
core::Result<PageFiles> embedded_page();

}  // namespace corvane::desktop
