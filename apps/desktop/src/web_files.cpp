/*
 * Gives out the page's files from a table of brotli-compressed data built into the program.
 * embedded_page unpacks the whole table into a map, with the content type, plain body and
 * compressed bytes of each file, while find_embedded_file looks up one entry without unpacking it.
 * Map keys and lookups both leave out the first character of a table path.
 */
#include "corvane/desktop/web_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace corvane::desktop {

using core::AppError;
using core::AppErrorCode;

core::Result<std::string> brotli_decompress(std::span<const unsigned char> compressed, size_t plain_size) {
    std::string out(plain_size, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    size_t size = plain_size;
    // A stream longer than the table says stops with "needs more output" and fails below, as does a
    // shorter one: a damaged table never serves a cut file.
    const auto result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &size,
                                                reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != plain_size)
        return AppError::make(AppErrorCode::InternalError, "An embedded file of the page is damaged");
    return out;
}

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    }};
    for (const auto& [ext, type] : kTypes)
        if (path.ends_with(ext)) return std::string(type);
    return "application/octet-stream";
}

const EmbeddedFile* find_embedded_file(std::string_view path) {
    // Just one slash is dropped, so /index.html and index.html find the same entry.
    if (path.starts_with('/')) path.remove_prefix(1);
    for (const auto& file : embedded_web_files())
        if (file.path.substr(1) == path) return &file;
    return nullptr;
}

core::Result<PageFiles> embedded_page() {
    PageFiles files;
    for (const auto& file : embedded_web_files()) {
        CV_ASSIGN(auto body, brotli_decompress(file.compressed, file.plain_size));
        // A view, not a copy: the table's bytes must outlive the returned map.
        const std::string_view brotli(reinterpret_cast<const char*>(file.compressed.data()),
                                      file.compressed.size());
        files[std::string(file.path.substr(1))] =
            PageFile{content_type_for(file.path), std::move(body), brotli};
    }
    return files;
}

}  // namespace corvane::desktop
