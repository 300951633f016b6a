/*
 * Builds a folder of made-up photos from a random generator, and later judges whether that folder
 * is back in its first state. load_pictures supplies JPEG tables and scans; make_shoot puts fresh
 * EXIF, XMP and comment segments in front of them, adds RAW files of random bytes and sidecars,
 * and writes it all to disk. While writing it fills Shoot::before with a hash for each relative
 * path, which inspect compares the disk with. So inspect needs the Shoot that make_shoot returned,
 * and a folder that nothing is changing any more.
 */
#include "finish_kill/shoot.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/hash.hpp"
#include "exif_fixture.hpp"
#include "run_program.hpp"

namespace corvane::bench::finish_kill {

namespace fs = std::filesystem;
using namespace corvane::test::exif_fixture;

namespace {

// 786432 bytes. raw_of takes about 196600 draws from the shared generator to fill one file, so
// another size here changes every later draw of a run with the same seed.
constexpr size_t kRawBytes = size_t{768} << 10;

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

core::Status write_whole(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return core::AppError::io(ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closed before the check, because buffered bytes may reach the disk only now; a full disk
    // would otherwise go unnoticed.
    out.close();
    if (!out) return core::AppError::make(core::AppErrorCode::InternalError, "Cannot write " + path.string());
    return core::ok();
}

// Goes through unsigned char because plain char may be signed, and 0xFF would then never compare
// equal to a marker byte.
unsigned byte_at(const std::string& bytes, size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// The picture's tables and scan, without the application segments and comments it came with.
std::optional<std::string> picture_body(const std::string& jpeg) {
    // Walks the segments from just behind the start marker. The result has no start marker of its
    // own, since jpeg_of writes one before its segments.
    if (jpeg.size() < 4 || byte_at(jpeg, 0) != 0xFF || byte_at(jpeg, 1) != 0xD8) return std::nullopt;
    std::string body;
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (byte_at(jpeg, at) != 0xFF) return std::nullopt;
        const unsigned marker = byte_at(jpeg, at + 1);
        // A marker may be preceded by extra 0xFF fill bytes; stepping one byte at a time lands on
        // the last of them.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        // Entropy-coded data follows the scan header and has no segment lengths to walk by, so the
        // rest of the file is taken whole, end marker included.
        if (marker == 0xDA) return body + jpeg.substr(at);
        const size_t length = (byte_at(jpeg, at + 2) << 8) | byte_at(jpeg, at + 3);
        // The big-endian length counts its own two bytes but not the marker: FF E0 00 10 has
        // length 16 and takes 18 bytes. Less than 2 is malformed, and a segment reaching past the
        // end means a cut-off file.
        if (length < 2 || at + 2 + length > jpeg.size()) return std::nullopt;
        const bool dropped = (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
        if (!dropped) body += jpeg.substr(at, 2 + length);
        at += 2 + length;
    }
    return std::nullopt;
}

// The packet of a JPEG or a sidecar; `orientation` 0 leaves the orientation out, and the TIFF namespace.
std::string xmp_text(const std::string& stem, uint16_t orientation, size_t padding) {
    std::string out;
    out += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 7.0-c000\">\n";
    out += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
    out += "  <rdf:Description rdf:about=\"\"\n";
    out += "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n";
    if (orientation) out += "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n";
    out += "    xmp:Rating=\"3\"\n";
    if (orientation) out += "    tiff:Orientation=\"" + std::to_string(orientation) + "\"\n";
    out += "    xmp:Nickname=\"" + stem + "\"/>\n";
    out += " </rdf:RDF>\n";
    out += "</x:xmpmeta>\n";
    // Each round adds a line of exactly 100 bytes, so 2000 gives 20 lines, 0 gives none, and other
    // sizes round up to the next hundred.
    for (size_t i = 0; i < padding; i += 100)
        out += std::string(99, ' ') + "\n";
    out += "<?xpacket end=\"w\"?>";
    return out;
}

std::string jpeg_of(const Photo& photo, size_t index, uint16_t orientation, bool packet,
                    const std::string& picture) {
    const bool le = index % 2 == 0;
    // The index becomes the minute: 7 gives 10:07:00 and 29 gives 10:29:00. An index of 60 or more
    // would no longer make a valid time.
    const std::string when =
        "2024:06:01 10:" + std::string(index < 10 ? "0" : "") + std::to_string(index) + ":00";
    // Orientation 0: an export without the entry, which the turn writes the file anew to add.
    std::vector<Entry> ifd0 = {ascii_entry(271, "Canon"), ascii_entry(272, "EOS R5")};
    if (orientation != 0) ifd0.push_back(short_entry(274, orientation));
    const auto exif = exif_segment(
        tiff(le, ifd0, std::vector<Entry>{rational_entry(33434, 1, 250), ascii_entry(36867, when)}));
    std::string out = "\xFF\xD8" + exif;
    if (packet) {
        // The length 29 is given because the identifier ends in a zero byte that belongs to it;
        // built from the bare literal, the string would stop before that byte.
        out += segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                                 xmp_text(photo.stem, orientation, 2000));
    }
    // The stem makes the bytes differ between photos that share a picture, so that inspect can
    // name one original for a hash.
    out += segment(0xFE, "kill probe photo " + photo.stem);
    return out + picture;
}

std::string raw_of(const std::string& stem, std::mt19937& rng) {
    std::string out = "RAW kill probe " + stem + "\n";
    out.reserve(kRawBytes);
    while (out.size() < kRawBytes) {
        const uint32_t word = rng();
        out.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    return out;
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, hence the unsigned char parameter for names
    // with bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_jpeg_name(const fs::path& path) {
    const auto ext = lower(path.extension().string());
    return ext == ".jpg" || ext == ".jpeg";
}

// An empty value means that no orientation was found there, which differs from orientation 1.
struct Orientations {
    std::optional<int> exif;
    std::optional<int> xmp;
};

// Each JPEG's EXIF (IFD0) and XMP orientation, as exiftool reads them, in one call for all.
std::optional<std::map<std::string, Orientations>> read_with_exiftool(const std::string& exiftool,
                                                                      const std::vector<fs::path>& files) {
    // -n asks for numbers, as the integer checks below would drop a text such as "Rotate 90 CW".
    // -G1 puts the group into the keys, which tells the EXIF value from the XMP one.
    std::vector<std::string> argv = {
        exiftool, "-j", "-n", "-G1", "-IFD0:Orientation", "-XMP-tiff:Orientation"};
    for (const auto& f : files)
        argv.push_back(f.string());
    const auto out = corvane::test::run_program(argv);
    if (!out) return std::nullopt;
    // With exceptions off, broken output gives a discarded value, which is no array, so the caller
    // falls back to the project's readers.
    const auto parsed = nlohmann::json::parse(*out, nullptr, false);
    if (!parsed.is_array()) return std::nullopt;
    std::map<std::string, Orientations> found;
    for (const auto& one : parsed) {
        if (!one.is_object() || !one.contains("SourceFile")) continue;
        Orientations o;
        if (const auto e = one.find("IFD0:Orientation"); e != one.end() && e->is_number_integer())
            o.exif = e->get<int>();
        if (const auto x = one.find("XMP-tiff:Orientation"); x != one.end() && x->is_number_integer())
            o.xmp = x->get<int>();
        // Keyed by the path as it was passed on the command line; inspect looks it up by the same
        // string.
        found[one["SourceFile"].get<std::string>()] = o;
    }
    return found;
}

Orientations read_with_own_readers(const fs::path& file) {
    Orientations o;
    if (const auto e = core::file_ops::read_orientation_tag(file.string())) o.exif = *e;
    if (const auto x = core::file_ops::read_packet_orientation(file.string())) o.xmp = *x;
    return o;
}

}  // namespace

std::vector<std::string> load_pictures() {
    static const std::array<const char*, 8> kCandidates = {
        "/usr/lib/python3/dist-packages/skimage/data/rocket.jpg",
        "/usr/lib/python3/dist-packages/skimage/data/retina.jpg",
        "/usr/lib/python3/dist-packages/skimage/data/hubble_deep_field.jpg",
        "/usr/share/doc/opencv-doc/examples/data/baboon.jpg",
        "/usr/share/doc/opencv-doc/examples/data/fruits.jpg",
        "/usr/share/doc/opencv-doc/examples/data/building.jpg",
        "/usr/share/doc/opencv-doc/examples/data/board.jpg",
        "/usr/share/doc/opencv-doc/examples/data/aloeL.jpg",
    };
    // Never returned empty, since make_shoot picks by index modulo its size. Candidates that are
    // absent or do not parse are skipped, so the JPEG bytes of a seed depend on what is installed.
    std::vector<std::string> out;
    for (const char* candidate : kCandidates) {
        const auto bytes = read_whole(candidate);
        if (!bytes) continue;
        if (auto body = picture_body(*bytes)) out.push_back(std::move(*body));
    }
    // The fixture's scan stands in for a picture: the finish reads and writes only the segments.
    if (out.empty()) out.push_back(segment(0xDA, "scan") + std::string(4096, '\x55') + "\xFF\xD9");
    return out;
}

core::Result<Shoot> make_shoot(const fs::path& folder, std::mt19937& rng,
                               const std::vector<std::string>& pictures) {
    // The mix of kinds is the same in every run; which photo is which, and its decision, are drawn.
    std::vector<Kind> kinds;
    // The counts add up to 30 photos, which come to 44 files: 14 for the JPEG kinds, 12 for the
    // RAW kinds and 18 for the pairs.
    for (const auto& [kind, count] : std::vector<std::pair<Kind, int>>{{Kind::Jpeg, 7},
                                                                       {Kind::JpegWithPacket, 7},
                                                                       {Kind::RawWithSidecar, 4},
                                                                       {Kind::RawAlone, 4},
                                                                       {Kind::Pair, 3},
                                                                       {Kind::PairWithPacket, 3},
                                                                       {Kind::PairWithSidecar, 2}}) {
        kinds.insert(kinds.end(), static_cast<size_t>(count), kind);
    }
    std::shuffle(kinds.begin(), kinds.end(), rng);
    struct Label {
        const char* decision;
        bool turned;
    };
    // These counts must also add up to 30, because labels[i] is read for every index of `kinds`.
    // Shuffled apart from the kinds, so any decision can fall on any kind.
    std::vector<Label> labels;
    for (const auto& [label, count] : std::vector<std::pair<Label, int>>{{{"rejected", false}, 6},
                                                                         {{"rejected", true}, 2},
                                                                         {{"kept", true}, 12},
                                                                         {{"kept", false}, 6},
                                                                         {{"", true}, 2},
                                                                         {{"", false}, 2}}) {
        labels.insert(labels.end(), static_cast<size_t>(count), label);
    }
    std::shuffle(labels.begin(), labels.end(), rng);

    Shoot shoot;
    shoot.folder = folder;
    // 1 stands twice, so a third of the draws give an upright photo; 0 means no orientation entry
    // at all.
    const std::array<uint16_t, 6> orientations = {1, 1, 3, 6, 8, 0};
    const std::array<uint32_t, 3> turns = {90, 180, 270};
    // One reject lies in Rejected/ already, and one or two kept photos, which the restore takes back.
    int restored = 0;
    int stays = 0;
    for (size_t i = 0; i < kinds.size(); ++i) {
        Photo photo;
        const std::string number = std::to_string(1 + i);
        // Pads to four digits: 1 gives IMG_0001 and 30 gives IMG_0030. A number of five digits
        // would make the subtraction wrap around.
        photo.stem = "IMG_" + std::string(4 - number.size(), '0') + number;
        photo.kind = kinds[i];
        photo.decision = labels[i].decision;
        if (labels[i].turned) photo.clockwise = turns[rng() % turns.size()];
        static constexpr std::array<const char*, 6> kColors = {"none",  "red",  "yellow",
                                                               "green", "blue", "purple"};
        photo.rating = static_cast<uint32_t>(rng() % 6);
        photo.color = kColors[rng() % kColors.size()];
        const bool rejected = photo.decision == "rejected";
        // The first rejected photo met is always placed there. The others have one chance in four
        // until two are placed, and draw only while that is open, so the order of these conditions
        // is part of what a seed produces.
        if ((rejected && stays < 1) || (!rejected && restored < 2 && rng() % 4 == 0)) {
            photo.starts_rejected = true;
            ++(rejected ? stays : restored);
        }
        const std::string place = photo.starts_rejected ? "Rejected/" : "";
        const std::string raw_ext = i % 2 == 0 ? ".CR2" : ".NEF";
        const std::string jpeg_ext = i % 3 == 0 ? ".jpg" : ".JPG";
        const auto& picture = pictures[i % pictures.size()];
        const uint16_t orientation = orientations[rng() % orientations.size()];
        std::vector<std::pair<std::string, std::string>> files;
        // The kind is split into the files it needs: PairWithPacket gives `raw`, `jpeg` and
        // `packet` but no `sidecar`, so two files.
        const bool raw = kinds[i] != Kind::Jpeg && kinds[i] != Kind::JpegWithPacket;
        const bool jpeg = kinds[i] != Kind::RawWithSidecar && kinds[i] != Kind::RawAlone;
        const bool packet = kinds[i] == Kind::JpegWithPacket || kinds[i] == Kind::PairWithPacket;
        const bool sidecar = kinds[i] == Kind::RawWithSidecar || kinds[i] == Kind::PairWithSidecar;
        if (jpeg) files.emplace_back(photo.stem + jpeg_ext, jpeg_of(photo, i, orientation, packet, picture));
        if (raw) files.emplace_back(photo.stem + raw_ext, raw_of(photo.stem, rng));
        if (sidecar) {
            // Half the sidecars hold an orientation the turn replaces, half none, which it adds.
            const uint16_t held = rng() % 2 == 0 ? orientation : 0;
            files.emplace_back(photo.stem + ".xmp", xmp_text(photo.stem, held, 0));
        }
        for (const auto& [name, bytes] : files) {
            CV_TRY(write_whole(folder / (place + name), bytes));
            photo.files.push_back(place + name);
            // Hashed from the bytes in memory, under the path where the file starts out, with
            // Rejected/ in front for a photo that begins there.
            shoot.before[place + name] = core::hash::compute_bytes_xxhash64(bytes);
        }
        shoot.photos.push_back(std::move(photo));
    }
    // When the draw put no kept photo there, the first kept one goes: every run has a restore.
    if (restored == 0) {
        for (auto& photo : shoot.photos) {
            if (photo.decision == "rejected" || photo.starts_rejected) continue;
            for (auto& file : photo.files) {
                const auto moved = "Rejected/" + file;
                std::error_code ec;
                // The target folder exists by now: eight labels are rejected, and the first of
                // those photos was written into it above.
                fs::rename(folder / file, folder / moved, ec);
                if (ec) return core::AppError::io(ec);
                // The record has to follow the file, or inspect would report the old path missing
                // and the new one stray. `file` is the old key until the erase, so it is
                // reassigned last.
                shoot.before[moved] = shoot.before[file];
                shoot.before.erase(file);
                file = moved;
            }
            photo.starts_rejected = true;
            break;
        }
    }
    shoot.had_rejected_folder = fs::exists(folder / "Rejected");
    return shoot;
}

bool is_temporary_name(const std::string& name) {
    static const std::regex copy_temporary(
        R"(^\..+\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.tmp$)");
    // The last test takes any name with "corvane" anywhere in it, so a photo of the shoot must not
    // be named that way: inspect would count it as a temporary and its own path as missing. The
    // pattern matches a hidden name with a lowercase UUID before .tmp.
    return name.ends_with(".corvane-tmp") || name.ends_with(".corvane_tmp") ||
           std::regex_match(name, copy_temporary) || name.find("corvane") != std::string::npos;
}

std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, and an error on the way ends the walk
    // with what was found so far.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (it->is_regular_file() && is_temporary_name(it->path().filename().string()))
            out.push_back(fs::relative(it->path(), folder).generic_string());
    }
    return out;
}

DiskFindings inspect(const Shoot& shoot, const std::string& exiftool) {
    DiskFindings found;
    std::map<std::string, std::string> on_disk;  // relative path -> hash, temporaries aside
    std::vector<fs::path> jpegs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(shoot.folder, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), shoot.folder).generic_string();
        if (it->is_directory()) {
            // The shoot is made with no folder but Rejected/, so any other one is reported, and
            // Rejected/ too if it was not there at first.
            if (rel != "Rejected" || !shoot.had_rejected_folder) found.folders.push_back(rel + "/");
            continue;
        }
        if (!it->is_regular_file()) continue;
        if (is_temporary_name(it->path().filename().string())) {
            found.temporaries.push_back(rel);
            continue;
        }
        on_disk[rel] = core::hash::compute_file_xxhash64(it->path()).value_or("unreadable");
        if (is_jpeg_name(it->path())) jpegs.push_back(it->path());
    }
    if (ec) found.placement.push_back("the shoot's folder could not be read: " + ec.message());

    std::map<std::string, std::string> original_of_hash;
    for (const auto& [path, hash] : shoot.before)
        original_of_hash[hash] = path;
    // First pass, from the record to the disk: each path must exist and hold its old bytes. The
    // second pass goes the other way and finds what is extra. IMG_0002.NEF left in Rejected/
    // appears in both, as missing and as a stray with the bytes of IMG_0002.NEF; a second copy
    // beside an intact original appears only as a stray.
    for (const auto& [path, hash] : shoot.before) {
        const auto at = on_disk.find(path);
        if (at == on_disk.end()) {
            found.placement.push_back("missing " + path);
        } else if (at->second != hash) {
            found.bytes.push_back("changed " + path);
        }
    }
    for (const auto& [path, hash] : on_disk) {
        if (shoot.before.count(path) != 0) continue;
        const auto original = original_of_hash.find(hash);
        const std::string whose =
            original == original_of_hash.end() ? "" : " (the bytes of " + original->second + ")";
        // A sidecar of bytes no file had before is one the finish wrote; one of a file's own bytes is
        // that file, away from its place.
        if (lower(fs::path(path).extension().string()) == ".xmp" && whose.empty()) {
            found.bytes.push_back("sidecar left " + path);
        } else {
            found.placement.push_back("stray " + path + whose);
        }
    }

    std::map<std::string, Orientations> orientations;
    std::optional<std::map<std::string, Orientations>> by_tool;
    // Stays empty without the tool or when its call fails, and then every JPEG goes through the
    // project's readers; the two sources are never mixed in one inspection.
    if (!exiftool.empty() && !jpegs.empty()) by_tool = read_with_exiftool(exiftool, jpegs);
    for (const auto& file : jpegs) {
        Orientations o;
        if (by_tool) {
            const auto at = by_tool->find(file.string());
            if (at != by_tool->end()) o = at->second;
        } else {
            o = read_with_own_readers(file);
        }
        const auto rel = fs::relative(file, shoot.folder).generic_string();
        // A JPEG without an XMP orientation has nothing to disagree with and passes. An XMP value
        // with no EXIF one counts as a disagreement, since an empty optional differs from any
        // number: XMP 6 alone gives "EXIF none XMP 6".
        if (o.xmp && o.exif != o.xmp) {
            found.orientation.push_back(rel + " EXIF " + (o.exif ? std::to_string(*o.exif) : "none") +
                                        " XMP " + std::to_string(*o.xmp));
        }
    }
    return found;
}

}  // namespace corvane::bench::finish_kill
