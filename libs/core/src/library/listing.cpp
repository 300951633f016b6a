#include "corvane/core/library/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvane/core/capture.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/decision_history_repository.hpp"
#include "corvane/core/db/repository/file_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/decisions.hpp"
#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/xmp_marks.hpp"
#include "corvane/core/json_text.hpp"
#include "corvane/core/library/folder_reader.hpp"
#include "corvane/core/library/scope.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/model/words.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::library {

namespace fs = std::filesystem;
using model::FileRole;
using pairing::CandidateFile;
using pairing::PairedAssetCandidate;

namespace {

constexpr std::string_view kTarget = "corvane_core::library";
constexpr float kPhotoAspect = 1.5f;
constexpr float kVideoAspect = 1.77f;

int64_t modified_ms(const struct stat& info) {
    if (info.st_mtim.tv_sec < 0) return 0;
    return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

model::Asset new_asset(float aspect, int64_t created_at) {
    model::Asset asset;
    asset.id = new_uuid_v4();
    asset.created_at = created_at;
    asset.imported_at = now_ms();
    asset.aspect_ratio = aspect;
    return asset;
}

using NewAsset = db::AssetRepository::NewAsset;

bool is_jpeg(std::string_view path) {
    const auto dot = path.find_last_of("./");
    if (dot == std::string_view::npos || path[dot] != '.') return false;
    const auto extension = text::to_lower(path.substr(dot + 1));
    return extension == "jpg" || extension == "jpeg";
}

// A JPEG's XMP packet as the reading of its EXIF found it, so that the file is opened once.
struct PacketRead {
    bool looked = false;
    std::optional<exif::XmpPacket> packet;
};

// A new photo's rows, read from its files: nothing is written yet.
Result<NewAsset> new_photo(const PairedAssetCandidate& candidate, const HeaderSize& header_size,
                           PacketRead& jpeg_packet) {
    const CandidateFile* picture = candidate.raster ? &*candidate.raster
                                   : candidate.raw  ? &*candidate.raw
                                                    : nullptr;
    if (picture == nullptr) return AppError::make(AppErrorCode::InternalError, "A photo without files");
    std::optional<exif::CaptureInfo> facts;
    if (auto tiff = exif::Tiff::open(picture->path)) {
        facts = exif::read_capture_info(*tiff);
        if (candidate.raster && picture == &*candidate.raster && is_jpeg(picture->path))
            jpeg_packet = {true, tiff->xmp_packet()};
    }
    if (!facts && candidate.raster && candidate.raw) facts = exif::read_capture_info(candidate.raw->path);

    // The camera facts are turned into their stored form once; their capture time dates the asset.
    std::optional<model::AssetMetadata> metadata;
    if (facts) metadata = capture::asset_metadata(std::string(), *facts);
    const auto captured = metadata ? metadata->capture_date : std::nullopt;
    auto asset = new_asset(kPhotoAspect, captured.value_or(picture->modified_ms));
    if (metadata) metadata->asset_id = asset.id;
    std::vector<model::AssetFile> files;
    if (candidate.raw) files.push_back(new_file(asset.id, *candidate.raw));
    if (candidate.raster) files.push_back(new_file(asset.id, *candidate.raster));
    for (const auto& sidecar : candidate.sidecars)
        files.push_back(new_file(asset.id, sidecar));
    for (auto& f : files) {
        if (f.file_role == FileRole::Sidecar) continue;
        const auto& source =
            f.file_role == FileRole::Raw && candidate.raw ? candidate.raw->path : picture->path;
        if (auto size = header_size ? header_size(source) : std::nullopt;
            size && size->first && size->second) {
            f.width = size->first;
            f.height = size->second;
        } else if (facts && facts->width && facts->height) {
            f.width = *facts->width;
            f.height = *facts->height;
        }
    }
    if (facts) {
        for (auto& f : files) {
            if (f.file_role == FileRole::Sidecar) continue;
            if (facts->orientation && *facts->orientation >= 1 && *facts->orientation <= 8) {
                f.orientation = *facts->orientation;
            }
        }
    }
    return NewAsset{std::move(asset), std::move(files), std::move(metadata)};
}

// Whether a text can hold a mark at all: a name is never written with references, so a packet
// without these letters (a camera's, an export's) is not parsed for none.
bool names_a_mark(std::string_view text) {
    return text.find("Rating") != std::string_view::npos || text.find("Label") != std::string_view::npos;
}

// The stars and label an editor left in the photo's files: its sidecars' first, then its JPEG's
// packet, the files editors write them into. A file whose marks cannot be read decides nothing.
file_ops::xmp::EditorMarks editor_marks(const std::vector<const std::string*>& sidecars,
                                        const std::string* raster, const PacketRead& jpeg_packet) {
    file_ops::xmp::EditorMarks marks;
    const auto take = [&](const std::string& path, const Result<file_ops::xmp::EditorMarks>& read) {
        if (read) {
            marks = file_ops::xmp::merged(std::move(marks), *read);
            return;
        }
        log::warn(kTarget, "Could not read the stars and label of a file",
                  {{"file", text::sanitize_utf8(path)}, {"error", read.error().text()}});
    };
    for (const auto* sidecar : sidecars)
        take(*sidecar, file_ops::xmp::sidecar_marks(*sidecar));
    if (!raster || !is_jpeg(*raster)) return marks;
    if (!jpeg_packet.looked) {
        take(*raster, file_ops::xmp::jpeg_marks(*raster));
    } else if (const auto& packet = jpeg_packet.packet; packet && names_a_mark(packet->text)) {
        take(*raster, file_ops::xmp::read_editor_marks(packet->text));
    }
    return marks;
}

file_ops::xmp::EditorMarks editor_marks(const PairedAssetCandidate& candidate,
                                        const PacketRead& jpeg_packet) {
    std::vector<const std::string*> sidecars;
    for (const auto& sidecar : candidate.sidecars)
        sidecars.push_back(&sidecar.path);
    return editor_marks(sidecars, candidate.raster ? &candidate.raster->path : nullptr, jpeg_packet);
}

// The photos catalogued before the marks in their files were read, and never decided since, take
// them now, once: their files are read outside the writer, and each field is taken only while
// nothing decided it meanwhile. Returns how many decisions they took.
size_t read_waiting_marks(db::Database& db, const std::vector<std::string>& known) {
    if (known.empty()) return 0;
    auto waiting = db.with_read([&](db::Connection& c) -> Result<std::vector<model::AssetWithFiles>> {
        CV_ASSIGN(const auto ids, db::DecisionHistoryRepository::marks_unread_among(c, known));
        if (ids.empty()) return std::vector<model::AssetWithFiles>{};
        return db::AssetRepository::get_assets_by_ids(c, ids);
    });
    if (!waiting || waiting->empty()) return 0;
    std::vector<std::pair<std::string, file_ops::xmp::EditorMarks>> read;
    for (const auto& photo : *waiting) {
        std::vector<const std::string*> sidecars;
        const std::string* raster = nullptr;
        for (const auto& f : photo.files) {
            if (f.file_role == FileRole::Sidecar) sidecars.push_back(&f.file_path);
            if (f.file_role == FileRole::Raster && !raster) raster = &f.file_path;
        }
        read.emplace_back(photo.asset.id, editor_marks(sidecars, raster, PacketRead{}));
    }
    size_t taken = 0;
    const Status written = db.with_conn([&](db::Connection& c) -> Status {
        return db::transaction(c, [&]() -> Status {
            std::vector<decisions::Change> edits;
            std::vector<std::string> ids;
            for (const auto& [id, marks] : read) {
                ids.push_back(id);
                CV_ASSIGN(auto now, db::AssetRepository::get_assets_by_ids(c, {id}));
                if (now.empty()) continue;
                CV_ASSIGN(const auto decided, db::DecisionHistoryRepository::changed_fields(c, id));
                for (auto& edit : decisions::adopt_editor_marks(now.front().asset, marks, decided))
                    edits.push_back(std::move(edit));
            }
            if (!edits.empty()) {
                CV_TRY(db::DecisionHistoryRepository::write_after(c, edits));
                CV_TRY(db::DecisionHistoryRepository::record(
                    c, std::string(decisions::kFromFilesBatch) + new_uuid_v4(), std::string(), edits));
            }
            CV_TRY(db::DecisionHistoryRepository::marks_read(c, ids));
            taken = edits.size();
            return ok();
        });
    });
    if (!written) {
        log::warn(kTarget, "Could not take the stars and labels read from the files",
                  {{"error", written.error().text()}});
        return 0;
    }
    return taken;
}

NewAsset new_video(const CandidateFile& video) {
    auto asset = new_asset(kVideoAspect, video.modified_ms);
    std::vector<model::AssetFile> files{new_file(asset.id, video)};
    return NewAsset{std::move(asset), std::move(files), std::nullopt};
}

// New assets are written this many to a transaction: a commit per asset would rewrite the same
// index pages thousands of times in a first listing, while the writer is still free between
// batches for the commands that wait on it.
constexpr size_t kRegistrationBatch = 200;

// The listing's new assets, written batch by batch; each asset's outcome is kept in the order it
// was queued.
class Registrations {
  public:
    struct Queued {
        NewAsset rows;
        // What a failure is logged with: the photo's stem, or the video's path.
        std::string name;
        bool video = false;
        // The decisions the photo's files held for editors, which its rows carry already.
        std::vector<decisions::Change> from_files;
    };

    explicit Registrations(db::Database& db) : db_(db) {}

    // The position of the queued asset among all queued so far.
    size_t add(Queued queued) {
        pending_.push_back(std::move(queued));
        const size_t at = stored_.size() + pending_.size() - 1;
        if (pending_.size() >= kRegistrationBatch) flush();
        return at;
    }

    void flush() {
        if (pending_.empty()) return;
        std::vector<NewAsset> batch;
        batch.reserve(pending_.size());
        for (auto& q : pending_)
            batch.push_back(std::move(q.rows));
        auto outcomes = db_.with_conn([&](db::Connection& c) -> Result<std::vector<Status>> {
            CV_ASSIGN(auto stored, db::AssetRepository::create_assets(c, batch));
            record_from_files(c, stored);
            return stored;
        });
        for (size_t i = 0; i < pending_.size(); ++i) {
            const Status outcome = outcomes ? (*outcomes)[i] : Status(outcomes.error());
            if (outcome) {
                stored_.push_back(std::move(batch[i]));
                continue;
            }
            if (pending_[i].video) {
                log::warn(kTarget, "Could not register a video",
                          {{"file", pending_[i].name}, {"error", outcome.error().text()}});
            } else {
                log::warn(kTarget, "Could not register a photo",
                          {{"stem", pending_[i].name}, {"error", outcome.error().text()}});
            }
            stored_.emplace_back();
        }
        pending_.clear();
    }

    // The rows the stored assets added to the tables the listing stamp counts: each file's and
    // each set of camera facts.
    int64_t stamped_rows() const {
        int64_t rows = 0;
        for (const auto& stored : stored_)
            if (stored) rows += static_cast<int64_t>(stored->files.size()) + (stored->metadata ? 1 : 0);
        return rows;
    }

    // How many decisions the stored photos took from their files.
    size_t from_files() const { return from_files_; }

    // The id of the queued asset once flushed; none when it could not be stored.
    const std::string* id(size_t at) const { return stored_[at] ? &stored_[at]->asset.id : nullptr; }

    // The stored assets' rows join the folder's catalogue as reading them back would give them, so
    // that their entries are made from what was just written instead of a second read of it.
    void add_to(FolderCatalogue& catalogue) {
        int64_t row = 0;
        for (auto& stored : stored_) {
            if (!stored) continue;
            for (auto& file : stored->files) {
                db::OwnFile own;
                own.role_word = std::string(model::to_word(file.file_role));
                own.row = row++;
                own.asset_files = static_cast<int64_t>(stored->files.size());
                if (stored->metadata) {
                    model::AssetMetadata camera;
                    camera.asset_id = stored->metadata->asset_id;
                    camera.capture_date = stored->metadata->capture_date;
                    camera.camera_make = stored->metadata->camera_make;
                    camera.camera_model = stored->metadata->camera_model;
                    camera.lens = stored->metadata->lens;
                    own.camera = std::move(camera);
                }
                own.file = std::move(file);
                catalogue.files.push_back(std::move(own));
            }
        }
    }

  private:
    // The history of the decisions the stored photos took from their files, so that the review
    // and the details tell where they came from. Without it the photos keep the values.
    void record_from_files(db::Connection& c, const std::vector<Status>& stored) {
        std::vector<decisions::Change> edits;
        for (size_t i = 0; i < pending_.size(); ++i) {
            if (!stored[i]) continue;
            for (auto& edit : pending_[i].from_files)
                edits.push_back(std::move(edit));
        }
        if (edits.empty()) return;
        from_files_ += edits.size();
        const auto batch = std::string(decisions::kFromFilesBatch) + new_uuid_v4();
        const Status recorded = db::transaction(
            c, [&] { return db::DecisionHistoryRepository::record(c, batch, std::string(), edits); });
        if (!recorded) {
            log::warn(kTarget, "Could not record the stars and labels read from the files",
                      {{"error", recorded.error().text()}});
        }
    }

    db::Database& db_;
    size_t from_files_ = 0;
    std::vector<Queued> pending_;
    std::vector<std::optional<NewAsset>> stored_;
};

}  // namespace

model::AssetFile new_file(const std::string& asset_id, const CandidateFile& candidate) {
    model::AssetFile f;
    f.id = new_uuid_v4();
    f.asset_id = asset_id;
    f.file_role = candidate.role;
    f.file_path = text::sanitize_utf8(candidate.path);
    f.file_size = static_cast<int64_t>(candidate.size);
    f.modified_at = candidate.modified_ms;
    return f;
}

namespace {

// Whether the walk found the media files the kept listing was made from, in the same order.
bool same_walk(const KeptListing& last, const std::vector<CandidateFile>& photos,
               const std::vector<CandidateFile>& videos) {
    if (last.on_disk.size() != photos.size() + videos.size()) return false;
    auto at = last.on_disk.begin();
    for (const auto* files : {&photos, &videos})
        for (const auto& file : *files)
            if (file.path != *at++) return false;
    return true;
}

std::string files_json(const std::vector<FileEntry>& files, size_t folder_bytes);

}  // namespace

Result<FolderListing> list_folder(db::Database& db, const std::string& path, const HeaderSize& header_size,
                                  KeptListings* kept) {
    CV_ASSIGN(auto located, locate(db, path));
    // One look at each entry, relative to the open folder, serves both the subfolders and the media
    // files; only a link costs a second look at what it leads to.
    struct Looked {
        std::string name;
        struct stat info;
        bool is_link = false;
        bool readable = true;
    };
    std::vector<Looked> looked;
    size_t unreadable_names = 0;
    std::error_code ec;
    visit_entries(located.path, ec, [&](const char* name, int folder_fd) {
        if (name[0] == '.') return;
        // The catalogue holds text: a changed name would point at no file, and two such names
        // could become one photo. The file stays out of the library, and the log says where.
        Looked entry{name, {}, false, text::is_valid_utf8(name)};
        if (!entry.readable) ++unreadable_names;
        if (::fstatat(folder_fd, name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0) return;
        entry.is_link = S_ISLNK(entry.info.st_mode);
        if (entry.is_link && ::fstatat(folder_fd, name, &entry.info, 0) != 0) return;
        looked.push_back(std::move(entry));
    });
    if (ec) return AppError::make(AppErrorCode::InvalidInput, "Cannot read this folder: " + ec.message());

    // The folder with its separator, as joining a name to it gives it.
    const std::string base = (fs::path(located.path) / "").native();
    std::vector<FolderEntry> folders;
    std::optional<std::vector<LibraryRoot>> all_roots;
    std::vector<CandidateFile> photos;
    std::vector<CandidateFile> videos;
    size_t outside_links = 0;
    size_t inside_links = 0;
    const auto pseudo = PseudoFileSystems::mounted();
    for (auto& [name, info, is_link, readable] : looked) {
        std::string entry_path = base + name;
        if (S_ISDIR(info.st_mode)) {
            if (pseudo.type_of_device(static_cast<uint64_t>(info.st_dev))) continue;
            if (auto shown = shown_subfolder(entry_path, pseudo)) folders.push_back(std::move(*shown));
            continue;
        }
        if (!readable) continue;
        const auto role = pairing::role_of_name(name);
        if (!role) continue;
        // Only a regular file is a photo. A FIFO, socket or device named like one would block or
        // mislead every reader that opens it later.
        if (!S_ISREG(info.st_mode)) continue;
        if (is_link) {
            // A link may lead anywhere; only what it points to inside the library is catalogued.
            // Finishing rewrites a JPEG's orientation in place and the Trash and moves act on the
            // path: through a link that leaves the roots they would change files the photographer
            // never put in the library, and a moved relative link would dangle.
            if (!all_roots) {
                CV_ASSIGN(auto stored, roots(db));
                all_roots = std::move(stored);
            }
            std::error_code canon_ec;
            const auto target = fs::canonical(entry_path, canon_ec).string();
            const bool inside =
                !canon_ec && std::any_of(all_roots->begin(), all_roots->end(),
                                         [&](const auto& r) { return is_component_prefix(r.path, target); });
            if (!inside) {
                ++outside_links;
                continue;
            }
            ++inside_links;
        }
        CandidateFile candidate{std::move(entry_path), static_cast<uint64_t>(info.st_size), modified_ms(info),
                                *role};
        (*role == FileRole::Video ? videos : photos).push_back(std::move(candidate));
    }

    sort_by_name(folders);

    if (unreadable_names > 0) {
        log::warn(kTarget, "Skipped files whose names are not valid UTF-8",
                  {{"folder", text::sanitize_utf8(located.path)}, {"count", unreadable_names}});
    }

    if (outside_links > 0) {
        log::warn(kTarget, "Skipped links that lead outside the library",
                  {{"folder", text::sanitize_utf8(located.path)}, {"count", outside_links}});
    }

    auto answer = [&](std::vector<FileEntry> files, std::shared_ptr<const std::string> json) {
        FolderListing listing;
        listing.root_id = located.root.id;
        listing.path = text::sanitize_utf8(located.path);
        listing.crumbs = crumbs(located.root, located.path);
        listing.folders = std::move(folders);
        listing.files = std::move(files);
        listing.files_json = std::move(json);
        listing.volume = volume_info(located.path);
        return listing;
    };

    // The names are valid already; the folder's own text may not be.
    const bool folder_readable = text::is_valid_utf8(located.path);
    // Only a listing shaped by nothing but the folder's own media files and the stamped catalogue
    // rows is given again: where a link leads depends on the roots and on other folders, and a
    // folder whose name is not valid text is found in the catalogue under another name. The stamp
    // is read before the catalogue, so that what is read is at least as new as it.
    std::optional<int64_t> stamp;
    if (kept != nullptr && folder_readable && inside_links == 0) {
        if (auto read = db.with_read([](db::Connection& c) { return db::FileRepository::listing_stamp(c); }))
            stamp = *read;
    }
    if (stamp) {
        if (const auto last = kept->find(located.path); last && last->stamp == *stamp &&
                                                        last->root_id == located.root.id &&
                                                        same_walk(*last, photos, videos))
            return answer(*last->files, last->files_json);
    }

    // The media files just found, which the entries then need not look for again.
    std::vector<std::string> walked;
    walked.reserve(photos.size() + videos.size());
    for (const auto* files : {&photos, &videos})
        for (const auto& file : *files)
            walked.push_back(file.path);
    const std::unordered_set<std::string> on_disk(walked.begin(), walked.end());

    CV_ASSIGN(auto catalogued, folder_catalogue(db, located.path));
    // The listing's assets in the order met: a known one by its id, a new one by its place among
    // the registrations, whose ids are known once they are written.
    std::vector<std::variant<const std::string*, size_t>> met;
    // Photos that could not be registered: a listing without them is not kept, so that the next
    // one tries them again.
    size_t unregistered = 0;
    auto known = [&](const CandidateFile& f) -> const std::string* {
        return folder_readable ? catalogued.asset_of(f.path)
                               : catalogued.asset_of(text::sanitize_utf8(f.path));
    };

    // Taken at the first new photo only: a folder already known writes nothing at all.
    std::optional<db::CheckpointHold> held;
    auto hold = [&] {
        if (!held) held.emplace(db.hold_checkpoints());
    };
    Registrations registrations(db);
    // The local time zone is read once for the photos this listing registers, not once per photo.
    bool zone_read = false;
    for (const auto& candidate : pairing::pair_candidates(std::move(photos))) {
        const std::string* existing = nullptr;
        if (candidate.raw) existing = known(*candidate.raw);
        if (!existing && candidate.raster) existing = known(*candidate.raster);
        for (size_t i = 0; !existing && i < candidate.sidecars.size(); ++i)
            existing = known(candidate.sidecars[i]);
        if (existing) {
            met.emplace_back(existing);
            continue;
        }
        if (!zone_read) {
            capture::read_time_zone();
            zone_read = true;
        }
        hold();
        PacketRead jpeg_packet;
        auto rows = new_photo(candidate, header_size, jpeg_packet);
        if (!rows) {
            log::warn(kTarget, "Could not register a photo",
                      {{"stem", candidate.stem}, {"error", rows.error().text()}});
            ++unregistered;
            continue;
        }
        auto from_files = decisions::adopt_editor_marks(rows->asset, editor_marks(candidate, jpeg_packet));
        met.emplace_back(registrations.add({std::move(*rows), candidate.stem, false, std::move(from_files)}));
    }
    for (const auto& video : videos) {
        if (const auto* existing = known(video)) {
            met.emplace_back(existing);
            continue;
        }
        hold();
        met.emplace_back(registrations.add({new_video(video), video.path, true, {}}));
    }
    registrations.flush();
    std::vector<std::string> known_ids;
    for (const auto& one : met)
        if (std::holds_alternative<const std::string*>(one))
            known_ids.push_back(*std::get<const std::string*>(one));
    const size_t waiting_taken = read_waiting_marks(db, known_ids);
    // A folder rated in another program is a shoot reviewed already: it is culled in place from now
    // on, so that the review shows the decisions its files brought.
    if (registrations.from_files() + waiting_taken > 0) {
        if (auto scope = scope_for_folder(db, located.path, true); !scope) {
            log::warn(kTarget, "Could not start culling a rated folder",
                      {{"folder", text::sanitize_utf8(located.path)}, {"error", scope.error().text()}});
        }
    }
    // When the stamp moved by exactly what this listing wrote, nobody else changed the catalogue
    // meanwhile, and the listing holds as of the new stamp: the next opening is then given it.
    if (const int64_t written = registrations.stamped_rows(); stamp && written > 0) {
        if (auto read = db.with_read([](db::Connection& c) { return db::FileRepository::listing_stamp(c); });
            read && *read == *stamp + written)
            stamp = *read;
    }

    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& one : met) {
        const std::string* id = std::holds_alternative<const std::string*>(one)
                                    ? std::get<const std::string*>(one)
                                    : registrations.id(std::get<size_t>(one));
        if (!id) ++unregistered;
        if (id && seen.insert(*id).second) ids.push_back(*id);
    }

    // Every registration is committed; what they wrote goes back into the database before reading.
    held.reset();
    // After the ids are copied: the catalogue's files may move, and `met` points into them.
    registrations.add_to(catalogued);
    CV_ASSIGN(auto entries, catalogued_entries(db, catalogued, ids, &on_disk));
    // The keys and positions are sorted, not the entries: each entry then moves once.
    std::vector<std::pair<std::string, size_t>> keyed;
    keyed.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        keyed.emplace_back(text::to_lower(entries[i].name), i);
    // Names that differ only in case, or the same name in two folders, keep one order from listing
    // to listing.
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        const auto& x = entries[a.second];
        const auto& y = entries[b.second];
        return std::tie(a.first, x.name, x.asset_id) < std::tie(b.first, y.name, y.asset_id);
    });

    std::vector<FileEntry> files;
    files.reserve(keyed.size());
    for (const auto& [_, i] : keyed)
        files.push_back(std::move(entries[i]));
    if (!stamp) return answer(std::move(files), nullptr);
    if (catalogued.looked_up > 0 || unregistered > 0) {
        kept->keep(located.path, nullptr);
        return answer(std::move(files), nullptr);
    }
    auto keeping = std::make_shared<KeptListing>();
    keeping->root_id = located.root.id;
    keeping->on_disk = std::move(walked);
    keeping->stamp = *stamp;
    keeping->files_json = std::make_shared<const std::string>(files_json(files, located.path.size()));
    keeping->files = std::make_shared<const std::vector<FileEntry>>(files);
    auto json = keeping->files_json;
    kept->keep(located.path, std::move(keeping));
    return answer(std::move(files), std::move(json));
}

namespace {

using json_text::member;
using json_text::put;

void put_entry(std::string& out, const FileEntry& e) {
    out += '{';
    member(out, "asset_id", std::string_view(e.asset_id), true);
    member(out, "kind", to_word(e.kind));
    member(out, "name", std::string_view(e.name));
    member(out, "path", std::string_view(e.path));
    out += ",\"formats\":[";
    for (size_t i = 0; i < e.formats.size(); ++i) {
        if (i > 0) out += ',';
        put(out, std::string_view(e.formats[i]));
    }
    out += ']';
    member(out, "size_bytes", e.size_bytes);
    member(out, "modified_at", e.modified_at);
    member(out, "capture_time", e.capture_time);
    member(out, "camera", e.camera);
    member(out, "lens", e.lens);
    member(out, "duration_ms", e.duration_ms);
    member(out, "has_raw", e.has_raw);
    member(out, "is_pair", e.is_pair);
    member(out, "preview_version", static_cast<uint64_t>(e.preview_version));
    out += '}';
}

size_t files_bytes(const std::vector<FileEntry>& files, size_t folder_bytes) {
    return 2 + files.size() * (400 + (folder_bytes * 2));
}

void put_files(std::string& out, const std::vector<FileEntry>& files) {
    out += '[';
    for (size_t i = 0; i < files.size(); ++i) {
        if (i > 0) out += ',';
        put_entry(out, files[i]);
    }
    out += ']';
}

std::string files_json(const std::vector<FileEntry>& files, size_t folder_bytes) {
    std::string out;
    out.reserve(files_bytes(files, folder_bytes));
    put_files(out, files);
    return out;
}

}  // namespace

std::string listing_json(const FolderListing& listing) {
    std::string out;
    out.reserve(256 + (listing.files_json ? listing.files_json->size()
                                          : files_bytes(listing.files, listing.path.size())));
    out += '{';
    member(out, "root_id", std::string_view(listing.root_id), true);
    member(out, "path", std::string_view(listing.path));
    out += ",\"crumbs\":";
    put(out, nlohmann::ordered_json(listing.crumbs));
    out += ",\"folders\":";
    put(out, nlohmann::ordered_json(listing.folders));
    out += ",\"files\":";
    if (listing.files_json) {
        out += *listing.files_json;
    } else {
        put_files(out, listing.files);
    }
    out += ",\"volume\":";
    if (listing.volume) {
        put(out, nlohmann::ordered_json(*listing.volume));
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

void to_json(nlohmann::ordered_json& out, const FolderListing& listing) {
    out = nlohmann::ordered_json::object();
    out["root_id"] = listing.root_id;
    out["path"] = listing.path;
    out["crumbs"] = listing.crumbs;
    out["folders"] = listing.folders;
    out["files"] = listing.files;
    out["volume"] =
        listing.volume ? nlohmann::ordered_json(*listing.volume) : nlohmann::ordered_json(nullptr);
}

}  // namespace corvane::core::library
