// The shoot a kill run finishes: made afresh in a folder, with every file's bytes recorded, and
// looked at again once the run has been undone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corvane/core/result.hpp"

namespace corvane::bench::finish_kill {

enum class Kind {
    Jpeg,             // a JPEG with an EXIF orientation (or an export's EXIF without) and no XMP packet
    JpegWithPacket,   // a JPEG whose XMP packet holds the same tiff:Orientation as its EXIF
    RawWithSidecar,   // a RAW file beside the .xmp sidecar the photographer's tools wrote
    RawAlone,         // a RAW file alone: a turn writes it a sidecar
    Pair,             // RAW and JPEG of one exposure
    PairWithPacket,   // RAW and a JPEG that carries a packet
    PairWithSidecar,  // RAW with its sidecar and a JPEG
};

struct Photo {
    std::string stem;  // unique in the shoot: every file of the photo is named by it
    Kind kind = Kind::Jpeg;
    std::vector<std::string> files;  // relative to the shoot's folder, the sidecar among them
    std::string decision;            // "kept", "rejected" or empty for a photo left unreviewed
    uint32_t clockwise = 0;          // the turn the review asks for
    uint32_t rating = 0;             // the stars and colour label the review gives, which the finish
    std::string color = "none";      // writes for editors
    bool starts_rejected = false;    // lies in Rejected/ before the finish
};

struct Shoot {
    std::filesystem::path folder;
    std::vector<Photo> photos;
    std::map<std::string, std::string> before;  // relative path -> hash, every file of the shoot
    bool had_rejected_folder = false;
};

// The pictures the JPEGs are made of: real camera-size images of Debian's python3-skimage and
// opencv-doc where they are installed, each reduced to its tables and scan so that the shoot's own
// EXIF and XMP segments go in front; one small made-up scan where none is.
std::vector<std::string> load_pictures();

// About thirty photos of every kind, their decisions and turns drawn from `rng`.
core::Result<Shoot> make_shoot(const std::filesystem::path& folder, std::mt19937& rng,
                               const std::vector<std::string>& pictures);

// What the disk shows after the undo; each list names what went wrong, empty when all is well.
struct DiskFindings {
    std::vector<std::string> placement;    // a file not at its place, doubled, or a stray photo file
    std::vector<std::string> bytes;        // a file whose bytes differ, or a sidecar left behind
    std::vector<std::string> orientation;  // a JPEG whose EXIF and XMP orientations disagree
    std::vector<std::string> temporaries;  // temporary files left in the shoot
    std::vector<std::string> folders;      // folders the finish made and the undo left
};

// With `exiftool` (the path of the program, empty for none) the orientations are read by it, else
// by the project's own readers.
DiskFindings inspect(const Shoot& shoot, const std::string& exiftool);

// Whether the name is one of the temporaries a write or a copy goes through.
bool is_temporary_name(const std::string& name);
// The temporaries in the shoot's folder and below, relative to it.
std::vector<std::string> temporaries(const std::filesystem::path& folder);

}  // namespace corvane::bench::finish_kill
