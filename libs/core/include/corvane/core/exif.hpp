// The one reader of EXIF in the system, small, bounded and our own: TIFF-structured files (TIFF
// and the RAW formats built on it) and JPEGs with an APP1 "Exif" segment, in a file or in memory.
// It gives the capture facts of a photo and its orientation, rewrites the orientation in place,
// and plans the changes that give a JPEG without the entry one. Only IFD0 and the Exif directory
// are walked, never the image data; anything not understood is left out. It also finds a JPEG's
// XMP packet, which the orientation rewrite keeps in agreement, and every other XMP the JPEG
// holds, so that a turn can tell when it could not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::exif {

struct Rational {
    uint32_t numerator = 0;
    uint32_t denominator = 1;  // never 0

    bool operator==(const Rational&) const = default;
};

// Every field is absent unless its tag was read successfully.
struct CaptureInfo {
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<uint16_t> orientation;  // outside 1 to 8 when the stored one is not usable
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lens_model;
    std::optional<Rational> exposure_time;
    std::optional<Rational> f_number;
    std::optional<Rational> focal_length;
    std::optional<uint32_t> iso;
    std::optional<std::string> date_time_original;
    std::optional<std::string> sub_sec_time_original;
    std::optional<std::string> offset_time_original;

    bool operator==(const CaptureInfo&) const = default;
};

// No value when the file cannot be read, is neither TIFF-structured nor a JPEG with an Exif
// segment, or its TIFF header or IFD0 cannot be read. The orientation is that of IFD0's first
// orientation entry: the usable one the photo is turned by (see orientation_entry), else the single
// SHORT or LONG value as stored when it lies outside 1 to 8 (a LONG by its low 16 bits), else none.
std::optional<CaptureInfo> read_capture_info(const std::filesystem::path& path);

// The XMP packet a JPEG carries beside its EXIF, in an APP1 segment named
// "http://ns.adobe.com/xap/1.0/". Programs that prefer XMP turn the photo by its tiff:Orientation,
// so a rewritten EXIF orientation is carried into it.
struct XmpPacket {
    uint64_t position = 0;  // absolute file position of the packet's first byte
    std::string text;       // the packet's bytes as stored (at most a segment's 64 KiB)
};

// XMP too large for one segment goes on in extended XMP: APP1 segments named
// "http://ns.adobe.com/xmp/extension/", each a chunk of one text named by its GUID, with the
// text's length and the chunk's offset in it. Readers such as exiftool merge it with the packet.
struct ExtendedXmp {
    std::string guid;                 // the 32 characters as stored
    std::optional<std::string> text;  // put together by the offsets; none when the chunks do not
                                      // tile it exactly (a gap, an overlap, lengths that disagree)
};

// Every XMP of a JPEG before its image data, in file order.
struct JpegXmp {
    std::vector<XmpPacket> packets;     // the standard ones; the first is xmp_packet's
    std::vector<ExtendedXmp> extended;  // one for each GUID
    // The walk reached the image data and read every XMP segment whole. Other readers step over
    // bytes that are no marker and read on, so a walk that stopped may have missed XMP they read.
    bool complete = false;
};

enum FieldType : uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5 };

struct IfdEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint64_t value_position = 0;  // of the entry's 4-byte value field, relative to the TIFF header
};

// A TIFF structure inside a file or a block of bytes. Offsets are relative to the TIFF header;
// every read is confined to the structure's extent (the Exif segment of a JPEG, the whole file
// otherwise), so a hostile offset gives no value instead of bytes from elsewhere.
//
// The header is found at the start ("II" or "MM", magic 42) or in the first APP1 segment of a
// JPEG that begins with "Exif\0\0", past any other segments (other APP1 data such as XMP, fill
// bytes, markers without a length) and before the image data. IFD0 must lie past the header.
class Tiff {
  public:
    // Opens a regular file for reading; a FIFO or device is refused without blocking.
    static std::optional<Tiff> open(const std::filesystem::path& path);
    // Over a file already open (writable when the orientation is to be rewritten).
    static std::optional<Tiff> over_file(file_ops::UniqueFd file);
    // Over bytes that outlive the structure, such as the start of a file read earlier.
    static std::optional<Tiff> over_bytes(std::span<const uint8_t> bytes);
    ~Tiff();
    Tiff(Tiff&& other) noexcept;
    Tiff& operator=(Tiff&&) = delete;
    Tiff(const Tiff&) = delete;
    Tiff& operator=(const Tiff&) = delete;

    bool little_endian() const { return little_endian_; }
    uint32_t ifd0_offset() const { return ifd0_; }
    // The absolute position in the file or bytes of an offset relative to the TIFF header.
    uint64_t position_of(uint64_t offset) const { return base_ + offset; }

    std::optional<uint16_t> u16_at(uint64_t offset);
    std::optional<uint32_t> u32_at(uint64_t offset);
    // SHORT or LONG: the first value; other types give no value.
    std::optional<uint32_t> uint(uint16_t type, uint64_t value_position);
    // ASCII of 1 to 256 bytes, NULs and white space stripped at the end, empty text absent.
    std::optional<std::string> ascii(uint16_t type, uint32_t count, uint64_t value_position);
    // RATIONAL with a non-zero count and denominator.
    std::optional<Rational> rational(uint16_t type, uint32_t count, uint64_t value_position);
    // At most 1000 entries; no value when any entry cannot be read.
    std::optional<std::vector<IfdEntry>> entries(uint64_t directory_offset);
    // The number of entries of a directory of at most 1000, and one of them.
    std::optional<uint16_t> entry_count(uint64_t directory_offset);
    std::optional<IfdEntry> entry(uint64_t directory_offset, uint16_t index);

    // Writes a SHORT in place inside the structure and flushes the file to disk: 0, or the errno
    // of the failure (EBADF over bytes, ERANGE outside the structure).
    int write_u16(uint64_t offset, uint16_t value);

    // The first XMP packet of a JPEG, before its image data; none for a TIFF file, a JPEG without
    // one, or a segment that cannot be read.
    std::optional<XmpPacket> xmp_packet();
    // Overwrites bytes of that packet in place, never past its end, and flushes the file to disk:
    // 0, or the errno of the failure (EBADF over bytes, ERANGE outside the packet).
    int write_in_packet(const XmpPacket& packet, size_t offset, std::string_view bytes);
    // Every XMP of a JPEG; none for a file that does not begin as a JPEG.
    std::optional<JpegXmp> all_xmp();

    class Reader;  // the buffered file or the bytes behind the structure

  private:
    Tiff(std::unique_ptr<Reader> reader, uint64_t base, uint64_t end, bool little_endian, uint32_t ifd0);
    static std::optional<Tiff> over(std::unique_ptr<Reader> reader);
    bool read(uint64_t offset, void* out, size_t size);

    std::unique_ptr<Reader> reader_;
    uint64_t base_;
    uint64_t end_;  // absolute file position where the TIFF structure ends
    bool little_endian_;
    uint32_t ifd0_;
};

// The same from a structure already open, which a caller then reads on (a JPEG's XMP packet) without
// opening the file again.
std::optional<CaptureInfo> read_capture_info(Tiff& tiff);

// An orientation entry the photo can be turned by: one SHORT or LONG of 1 to 8.
struct OrientationEntry {
    uint16_t value = 1;
    uint16_t type = kShort;
    uint64_t value_position = 0;  // relative to the TIFF header

    bool operator==(const OrientationEntry&) const = default;
};

// The first orientation entry of IFD0 when it is usable: only the first counts, as exiftool reads
// it (a repeated tag is ignored), so an unusable one leaves the photo without a usable orientation
// whatever follows. It must hold a single SHORT or LONG of 1 to 8; any other type, count or value
// is not read as a turn (the value field of another type is an offset, and reading it would turn
// the photo by chance). The walk ends at an entry cut short.
std::optional<OrientationEntry> orientation_entry(Tiff& tiff);

// The first XMP packet, and every XMP, of a JPEG whether or not it carries EXIF; as the members of
// Tiff give them.
std::optional<XmpPacket> jpeg_xmp_packet(const std::filesystem::path& path);
std::optional<JpegXmp> jpeg_all_xmp(const std::filesystem::path& path);

// A change of a file's bytes: the `removed` bytes at `at` give way to `inserted`.
struct Splice {
    uint64_t at = 0;
    uint64_t removed = 0;
    std::string inserted;

    bool operator==(const Splice&) const = default;
};

// The changes, in file order, that give a JPEG whose IFD0 holds no orientation entry one of
// `value`. IFD0 is written again with the entry in tag order, at the end of the EXIF segment's
// TIFF data, and the header points at it; nothing else moves, so every offset the other entries,
// the Exif, GPS and IFD1 directories and the thumbnail hold stays right. A JPEG without EXIF is
// given an APP1 segment of its own after the JFIF segments that open it, the one exiftool would
// write (with the resolution entries every JPEG's IFD0 must hold). Fails with the reason for
// a file that is no JPEG or whose segments or EXIF cannot be read, a segment that would grow past
// its 64 KiB, and (InvalidInput) a file whose IFD0 holds an orientation entry already.
Result<std::vector<Splice>> orientation_insertion(const std::filesystem::path& path, uint16_t value);

// Where a JPEG's first XMP packet stands: the packet with the file position of its APP1 segment's
// length field, and where a new APP1 segment goes (after the APP0 and APP1 segments the file opens
// with, where exiftool writes one). Fails for a file that is no JPEG or whose segments cannot be
// read up to the image data.
struct XmpPlace {
    std::optional<XmpPacket> packet;
    uint64_t length_at = 0;
    uint64_t insert_at = 0;
    size_t packets = 0;     // standard packets, the first included
    bool extended = false;  // any extended XMP
};
Result<XmpPlace> jpeg_xmp_place(const std::filesystem::path& path);
// A packet's text fits one APP1 segment at most this long.
inline constexpr size_t kMaxXmpPacketBytes = 65535 - 2 - 29;
// A whole APP1 segment holding the packet, and the length field of one.
std::string xmp_segment(std::string_view packet);
std::string xmp_segment_length(size_t packet_size);

// The usable orientation of a file or of bytes already in memory; none when there is none.
std::optional<uint16_t> read_orientation(const std::filesystem::path& path);
std::optional<uint16_t> read_orientation(std::span<const uint8_t> bytes);

}  // namespace corvane::core::exif
