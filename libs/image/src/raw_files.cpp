// RAW files: which they are, and the camera's JPEG preview inside them that the embedded source
// decodes.
#include "corvane/image/raw_files.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "corvane/core/text.hpp"
#include "user_file.hpp"
#include "vips_support.hpp"

namespace corvane::image {

namespace {

constexpr size_t kMinEmbeddedPreview = 20000;

using core::Result;
using detail::internal;

// The sensor data of many RAW formats is itself a lossless JPEG stream (SOF3), often the longest
// FF D8 ... FF D9 run in the file; no picture decoder reads it, so it never counts as the preview.
bool is_lossless_jpeg(const uint8_t* d, size_t n) {
    size_t pos = 2;
    while (pos + 4 <= n) {
        if (d[pos] != 0xFF) return false;
        const uint8_t marker = d[pos + 1];
        if (marker == 0xC3 || marker == 0xC7 || marker == 0xCB || marker == 0xCF) return true;
        if ((marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
            marker == 0xDA) {
            return false;
        }
        const size_t length = static_cast<size_t>(d[pos + 2]) << 8 | d[pos + 3];
        if (length < 2) return false;
        pos += 2 + length;
    }
    return false;
}

}  // namespace

bool is_raw_format(const std::string& path) {
    static constexpr std::array<std::string_view, 10> kRaw = {"cr2", "cr3", "nef", "arw", "dng",
                                                              "raf", "rw2", "pef", "orf", "srw"};
    const std::filesystem::path p(path);
    if (!p.has_extension()) return false;
    const std::string ext = p.extension().string().substr(1);
    if (core::text::sanitize_utf8(ext) != ext) return false;
    const std::string lowered = core::text::to_lower(ext);
    return std::find(kRaw.begin(), kRaw.end(), lowered) != kRaw.end();
}

Result<Bytes> find_embedded_jpeg(const uint8_t* d, size_t n) {
    if (n < 1024) return internal("RAW file too small for embedded preview");
    size_t best_start = 0;
    size_t best_length = 0;
    size_t i = 0;
    while (i + 3 < n) {
        if (d[i] == 0xFF && d[i + 1] == 0xD8 && d[i + 2] == 0xFF && i + 4 < n) {
            // The segment ends at the first FF D9 after its start.
            size_t k = i + 3;
            bool found = false;
            while (k + 1 < n) {
                const void* hit = std::memchr(d + k, 0xFF, n - 1 - k);
                if (!hit) break;
                k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
                if (d[k + 1] == 0xD9) {
                    found = true;
                    break;
                }
                ++k;
            }
            // Without an FF D9 here there is none further on either: no later segment can end.
            if (!found) break;
            const size_t length = k + 2 - i;
            if (length >= kMinEmbeddedPreview && length > best_length && !is_lossless_jpeg(d + i, length)) {
                best_start = i;
                best_length = length;
            }
            if (k + 5 >= n) break;
            i = k + 2;
            continue;
        }
        ++i;
    }
    if (best_length == 0) return internal("No suitable embedded JPEG found in RAW");
    return Bytes(d + best_start, d + best_start + best_length);
}

Result<Bytes> extract_embedded_raw_preview(const std::string& path) {
    CV_ASSIGN(auto file, detail::UserFile::open(path));
    CV_ASSIGN(Bytes head, file.read_head(kRawScanBytes));
    return find_embedded_jpeg(head.data(), head.size());
}

}  // namespace corvane::image
