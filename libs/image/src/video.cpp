// Video facts and poster frames through FFmpeg's libraries, every context in an owning handle.
#include "corvane/image/video.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/parseutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <memory>
#include <mutex>

#include "corvane/image/orientation.hpp"
#include "corvane/image/thumbnail.hpp"
#include "user_file.hpp"
#include "vips_support.hpp"

namespace corvane::image {

namespace {

constexpr int kPosterQuality = 82;

// avformat_close_input wants the address of the pointer and sets it to null. The deleter hands it
// its own by-value copy, so the unique_ptr is not touched. The other deleters that pass an address
// work the same way.
struct FormatCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecCloser {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScaleFree {
    void operator()(SwsContext* ctx) const { sws_freeContext(ctx); }
};
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Scale = std::unique_ptr<SwsContext, ScaleFree>;

// The stream pointer is borrowed: it points into the format context, so it is valid only while
// `format` lives. Moving the struct keeps it valid, because the context itself stays where it is
// on the heap.
struct OpenVideo {
    Format format;
    AVStream* stream = nullptr;
    int index = -1;
};

std::optional<OpenVideo> open_video(const std::string& path) {
    // FFmpeg's own log would print into ours for every odd file; failures are reported as values.
    static std::once_flag quiet;
    // The log level is a setting of the whole process, so one call covers every later open.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    // FFmpeg opens by name: the name of the verified open file, which FFmpeg opens again for itself.
    auto file = detail::UserFile::open(path);
    if (!file) return std::nullopt;
    AVFormatContext* raw = nullptr;
    // On failure FFmpeg frees the context itself, so there is nothing to close here. The name has
    // to resolve only during this call: `file` is closed when the function returns, while FFmpeg
    // reads on through its own descriptor.
    if (avformat_open_input(&raw, file->name().c_str(), nullptr, nullptr) != 0) return std::nullopt;
    // The handle takes ownership before the next checks, so each early return below closes the
    // input.
    OpenVideo video{Format(raw)};
    // Some containers say little in their header, so FFmpeg reads ahead into the packets to fill
    // in size, frame rate and duration.
    if (avformat_find_stream_info(raw, nullptr) < 0) return std::nullopt;
    video.index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video.index < 0) return std::nullopt;
    video.stream = raw->streams[video.index];
    return video;
}

// Quarter turns (clockwise) that bring the stored frames upright, as players read the display matrix.
int quarter_turns(const AVStream* stream) {
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix) return 0;
    const double rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    // A matrix that cannot be inverted has no angle and FFmpeg answers NaN; the frames are then
    // taken as upright.
    if (std::isnan(rotation)) return 0;
    // FFmpeg gives the angle counterclockwise, hence the minus sign. An answer of -90 becomes 90,
    // one turn; an answer of 90 becomes -90, then 270, three turns.
    double theta = std::fmod(-rotation, 360.0);
    if (theta < 0) theta += 360.0;
    // The remainder catches angles that round up to a full circle: 350 / 90 rounds to 4, which is
    // 0 turns.
    return static_cast<int>(std::lround(theta / 90.0)) % 4;
}

// The container's duration is preferred and the stream's own is the second choice. A result of 0
// means unknown: video_info then leaves the field unset and the poster is taken from the start.
int64_t duration_ms_of(const AVFormatContext* format, const AVStream* stream) {
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        // The container counts in units of 1 / AV_TIME_BASE second, which are microseconds; adding
        // 0.5 rounds to nearest. 12,345,600 gives 12345.6, stored as 12346 ms.
        return static_cast<int64_t>(static_cast<double>(format->duration) * 1000.0 / AV_TIME_BASE + 0.5);
    }
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        // The stream counts in its own time base: 450,000 ticks of 1/90000 s are 5 s, or 5000 ms.
        return static_cast<int64_t>(
            static_cast<double>(stream->duration) * av_q2d(stream->time_base) * 1000.0 + 0.5);
    }
    return 0;
}

std::optional<int64_t> creation_ms(const AVFormatContext* format, const AVStream* stream) {
    const AVDictionaryEntry* entry = av_dict_get(format->metadata, "creation_time", nullptr, 0);
    if (!entry) entry = av_dict_get(stream->metadata, "creation_time", nullptr, 0);
    if (!entry || !entry->value) return std::nullopt;
    int64_t micros = 0;
    if (av_parse_time(&micros, entry->value, 0) < 0) return std::nullopt;
    const int64_t ms = micros / 1000;
    // Zero and dates before 1970 are treated as no date at all.
    if (ms <= 0) return std::nullopt;
    return ms;
}

uint32_t fourcc_of(const AVCodecParameters* codec) {
    // Containers store the code little-endian; ours reads with the first letter most significant.
    uint32_t tag = codec->codec_tag;
    // Containers without such codes leave the tag at 0. The code that a MOV file would use for the
    // same codec is looked up instead, and it stays 0 when that table has none.
    if (tag == 0) {
        const AVCodecTag* const tables[] = {avformat_get_mov_video_tags(), nullptr};
        tag = av_codec_get_tag(tables, codec->codec_id);
    }
    // Reverses the four bytes: "avc1" is held as 0x31637661 and comes out as 0x61766331, the order
    // codec_from_fourcc reads.
    return (tag & 0xFF) << 24 | ((tag >> 8) & 0xFF) << 16 | ((tag >> 16) & 0xFF) << 8 | ((tag >> 24) & 0xFF);
}

// Decodes the first frame at or after `seconds` (from the key frame before it).
Frame decode_frame_at(OpenVideo& video, double seconds) {
    const AVCodec* decoder = avcodec_find_decoder(video.stream->codecpar->codec_id);
    if (!decoder) return nullptr;
    Codec codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), video.stream->codecpar) < 0) return nullptr;
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return nullptr;

    const AVRational base = video.stream->time_base;
    int64_t target = AV_NOPTS_VALUE;
    if (seconds > 0 && base.num > 0) {
        // The target is in stream ticks: 1 s at a time base of 1/90000 is 90,000. The start time
        // is added because a stream's timestamps need not begin at zero.
        target = static_cast<int64_t>(seconds / av_q2d(base));
        if (video.stream->start_time != AV_NOPTS_VALUE) target += video.stream->start_time;
        // The backward flag lands on a key frame at or before the target, where decoding can
        // begin. If the seek fails, the target is dropped and the first frame that decodes is
        // accepted.
        if (av_seek_frame(video.format.get(), video.index, target, AVSEEK_FLAG_BACKWARD) < 0)
            target = AV_NOPTS_VALUE;
    }

    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    Frame fallback;
    if (!packet || !frame) return nullptr;
    // Pulls out every frame the decoder has ready, leaving an accepted one in `frame`. The same
    // EAGAIN means "feed me" during normal reading but the end once draining has begun.
    auto take = [&](bool draining) -> int {
        // 1: a frame at the target, 0: want more input, -1: finished.
        while (true) {
            const int rc = avcodec_receive_frame(codec.get(), frame.get());
            if (rc == AVERROR(EAGAIN)) return draining ? -1 : 0;
            if (rc < 0) return -1;
            const int64_t pts = frame->best_effort_timestamp;
            // Without a target or a timestamp there is nothing to compare, so the frame is
            // accepted as it is.
            if (target == AV_NOPTS_VALUE || pts == AV_NOPTS_VALUE || pts >= target) return 1;
            // The clone shares the picture's buffers by reference. Each early frame replaces the
            // one before, so `fallback` holds the latest of them.
            fallback.reset(av_frame_clone(frame.get()));
            av_frame_unref(frame.get());
        }
    };
    // A stream whose frames never reach the target gives its last decoded frame instead.
    constexpr int kMaxPackets = 2000;
    // The limit counts packets of all streams, audio included, and so bounds the work on a file
    // where no frame reaches the target.
    for (int packets = 0; packets < kMaxPackets; ++packets) {
        const int rc = av_read_frame(video.format.get(), packet.get());
        if (rc < 0) break;
        if (packet->stream_index != video.index) {
            av_packet_unref(packet.get());
            continue;
        }
        const int sent = avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        // A packet the decoder rejects is skipped, so one damaged packet does not cost the poster.
        if (sent < 0 && sent != AVERROR(EAGAIN)) continue;
        const int got = take(false);
        if (got == 1) return frame;
        if (got < 0) break;
    }
    // A null packet tells the decoder that input has ended, and it then releases frames it was
    // holding back for reordering. Short clips may give their first frame only here.
    avcodec_send_packet(codec.get(), nullptr);
    if (take(true) == 1) return frame;
    return fallback;
}

std::optional<Pixels> frame_rgb(const AVFrame* frame) {
    if (frame->width <= 0 || frame->height <= 0) return std::nullopt;
    // The limit is checked before the RGB buffer is allocated, since the dimensions come from the
    // file.
    if (!detail::check_decode_size(static_cast<uint64_t>(frame->width),
                                   static_cast<uint64_t>(frame->height))) {
        return std::nullopt;
    }
    // Source and target sizes are equal, so this only converts the pixel format to packed RGB.
    Scale scale(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                               frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr,
                               nullptr));
    if (!scale) return std::nullopt;
    Pixels pixels{static_cast<uint32_t>(frame->width), static_cast<uint32_t>(frame->height), 3, {}};
    pixels.data.resize(static_cast<size_t>(pixels.width) * pixels.height * 3);
    uint8_t* planes[4] = {pixels.data.data(), nullptr, nullptr, nullptr};
    // Rows are packed without padding, as the buffer's size assumes: a 1920-pixel row takes 5760
    // bytes.
    int strides[4] = {static_cast<int>(pixels.width) * 3, 0, 0, 0};
    if (sws_scale(scale.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) !=
        frame->height) {
        return std::nullopt;
    }
    return pixels;
}

}  // namespace

// Reads the code from its top byte down: 0x61766331 gives "avc1". One byte outside printable ASCII
// rejects the whole code, while padding spaces are trimmed, so "raw " gives "raw". Four spaces
// give an empty string, not nullopt.
std::optional<std::string> codec_from_fourcc(uint32_t fourcc) {
    if (fourcc == 0) return std::nullopt;
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint32_t byte = (fourcc >> shift) & 0xFF;
        if (byte < 0x20 || byte > 0x7E) return std::nullopt;
        text.push_back(static_cast<char>(byte));
    }
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<VideoInfo> video_info(const std::string& path) {
    auto video = open_video(path);
    if (!video) return std::nullopt;
    const AVCodecParameters* codec = video->stream->codecpar;
    VideoInfo info;
    if (const int64_t ms = duration_ms_of(video->format.get(), video->stream); ms > 0) info.duration_ms = ms;
    int32_t width = codec->width;
    int32_t height = codec->height;
    // An odd number of quarter turns swaps the sides: 1920 x 1080 stored with one turn is reported
    // as 1080 x 1920.
    if (quarter_turns(video->stream) % 2 == 1) std::swap(width, height);
    if (width > 0) info.width = static_cast<uint32_t>(width);
    if (height > 0) info.height = static_cast<uint32_t>(height);
    const AVRational rate = av_guess_frame_rate(video->format.get(), video->stream, nullptr);
    if (rate.num > 0 && rate.den > 0) {
        // Two decimals are kept: 30000/1001 becomes 29.97. A rate below 0.005 rounds to zero and
        // is left unset.
        const double fps = std::round(av_q2d(rate) * 100.0) / 100.0;
        if (fps > 0) info.fps = fps;
    }
    info.codec = codec_from_fourcc(fourcc_of(codec));
    info.created_ms = creation_ms(video->format.get(), video->stream);
    return info;
}

std::optional<std::vector<uint8_t>> video_poster_jpeg(const std::string& path, uint32_t max) {
    if (max == 0) return std::nullopt;
    auto video = open_video(path);
    if (!video) return std::nullopt;
    const double seconds = duration_ms_of(video->format.get(), video->stream) / 1000.0;
    // A tenth of the way in, but at most one second: a 4 s clip is sampled at 0.4 s, a minute at 1
    // s. An unknown duration gives 0, which means no seek.
    Frame frame = decode_frame_at(*video, std::min(seconds / 10.0, 1.0));
    if (!frame) return std::nullopt;
    auto pixels = frame_rgb(frame.get());
    if (!pixels) return std::nullopt;
    auto image = Image::from_pixels(*pixels);
    if (!image) return std::nullopt;
    // Indexed by clockwise quarter turns, giving the EXIF orientation that asks for the same turn:
    // 6 is 90 degrees, 3 is 180 and 8 is 270.
    static constexpr uint32_t kTurnToOrientation[] = {1, 6, 3, 8};
    auto upright = apply_orientation(*image, kTurnToOrientation[quarter_turns(video->stream)]);
    if (!upright) return std::nullopt;
    Image bounded = *upright;
    // Only larger frames are resized, keeping their proportions: 1920 x 1080 with a `max` of 480
    // becomes 480 x 270. Rotation is switched off in the call because the image is already
    // upright.
    if (bounded.width() > max || bounded.height() > max) {
        VipsImage* out = nullptr;
        auto resized = detail::wrap(
            vips_thumbnail_image(bounded.get(), &out, static_cast<int>(max), "height", static_cast<int>(max),
                                 "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr),
            out, "resize failed");
        if (!resized) return std::nullopt;
        bounded = std::move(resized).value();
    }
    auto bytes = encode_jpeg(bounded, kPosterQuality);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace corvane::image
