#include "jpeg_header.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace corvane::image::detail {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back to
// the reader, the only way out that leaves the process running.
struct ErrorTrap {
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

[[noreturn]] void jump_back(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorTrap*>(info->err)->back, 1);
}

// Warnings about damaged markers go nowhere: the picture's decoders report what matters later.
void stay_quiet(j_common_ptr, int) {}

// Holds no object with a destructor, since a libjpeg error leaves it through longjmp.
bool read_header(const uint8_t* data, size_t size, jpeg_decompress_struct& info, ErrorTrap& trap,
                 uint32_t& width, uint32_t& height) {
    info.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = jump_back;
    trap.manager.emit_message = stay_quiet;
    if (setjmp(trap.back) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    const int found = jpeg_read_header(&info, TRUE);
    width = info.image_width;
    height = info.image_height;
    jpeg_destroy_decompress(&info);
    return found == JPEG_HEADER_OK;
}

}  // namespace

bool looks_like_jpeg(const uint8_t* data, size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

std::optional<std::pair<uint32_t, uint32_t>> jpeg_header_size(const uint8_t* data, size_t size) {
    if (!looks_like_jpeg(data, size)) return std::nullopt;
    jpeg_decompress_struct info{};
    ErrorTrap trap{};
    uint32_t width = 0;
    uint32_t height = 0;
    if (!read_header(data, size, info, trap, width, height)) return std::nullopt;
    return std::pair<uint32_t, uint32_t>{width, height};
}

}  // namespace corvane::image::detail
