#include "corvane/core/file_ops/xmp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <pugixml.hpp>

#include <nlohmann/json.hpp>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::file_ops::xmp {

namespace fs = std::filesystem;

namespace {

const std::string kTiffDeclaration = std::string(" xmlns:tiff=\"") + std::string(kTiffNamespace) + "\"";

// The separators XML allows between attributes.
bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

AppError failure(std::string message) {
    return AppError::make(AppErrorCode::IoError, std::move(message));
}

std::string with_os_text(std::string_view prefix, int err) {
    return std::string(prefix) + os_error_text(err);
}

// The sidecar parsed in place: every name and value the parser gives points into a copy of the
// text at the byte where it stands, so a value found by namespace is also found by position, and
// a change touches exactly the bytes it means to.
class Markup {
  public:
    explicit Markup(std::string_view text) : buffer_(text) {
        result_ = doc_.load_buffer_inplace(buffer_.data(), buffer_.size(), pugi::parse_default,
                                           pugi::encoding_utf8);
    }
    Markup(const Markup&) = delete;
    Markup& operator=(const Markup&) = delete;

    bool parsed() const { return static_cast<bool>(result_); }
    std::string problem() const {
        return std::string("The sidecar is not well-formed XML (") + result_.description() + " at byte " +
               std::to_string(result_.offset) + ")";
    }
    const pugi::xml_document& doc() const { return doc_; }
    // Where a name or value the parser gave stands in the text; none for one it made up.
    std::optional<size_t> at(const char* p) const {
        const char* first = buffer_.data();
        if (p < first || p > first + buffer_.size()) return std::nullopt;
        return static_cast<size_t>(p - first);
    }

  private:
    std::string buffer_;
    pugi::xml_document doc_;
    pugi::xml_parse_result result_;
};

std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) return {std::string_view(), name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

// The namespace a prefix names at an element ("" the default namespace): the nearest declaration
// on the element or one around it; none when it is declared nowhere.
std::optional<std::string_view> bound(pugi::xml_node element, std::string_view prefix) {
    const std::string wanted = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    for (auto n = element; n && n.type() == pugi::node_element; n = n.parent()) {
        if (const auto a = n.attribute(wanted.c_str())) return std::string_view(a.value());
    }
    return std::nullopt;
}

// exiftool reads the usual prefixes it knows even where nothing declares them.
bool names(pugi::xml_node element, std::string_view prefix, std::string_view ns, std::string_view usual) {
    const auto found = bound(element, prefix);
    return found ? *found == ns : prefix == usual;
}

// Every element in document order, without recursion: a deeply nested sidecar costs no stack.
template <typename Visit>
void each_element(const pugi::xml_node& root, Visit visit) {
    pugi::xml_node n = root.first_child();
    while (n) {
        if (n.type() == pugi::node_element) visit(n);
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (!n.next_sibling()) {
            n = n.parent();
            if (!n || n == root) return;
        }
        n = n.next_sibling();
    }
}

struct Located {
    std::vector<ValueSpot> spots;
    std::optional<std::string> problem;
};

Located locate(const Markup& markup, std::string_view text) {
    Located out;
    auto unclear = [&](std::string message) {
        if (!out.problem) out.problem = std::move(message);
    };
    each_element(markup.doc(), [&](pugi::xml_node element) {
        for (const auto a : element.attributes()) {
            const auto [prefix, local] = split_name(a.name());
            if (prefix.empty() || prefix == "xmlns" || local != "Orientation" ||
                !names(element, prefix, kTiffNamespace, "tiff")) {
                continue;
            }
            const auto value_at = markup.at(a.value());
            const auto name_at = markup.at(a.name());
            if (!value_at || !name_at || *value_at == 0 ||
                (text[*value_at - 1] != '"' && text[*value_at - 1] != '\'')) {
                unclear("The sidecar's orientation cannot be found in its text");
                continue;
            }
            const size_t end = text.find(text[*value_at - 1], *value_at);
            if (end == std::string_view::npos) {
                unclear("The sidecar's orientation cannot be found in its text");
                continue;
            }
            out.spots.push_back({*value_at, end, a.value(), true, *name_at});
        }
        const auto [prefix, local] = split_name(element.name());
        // An element without a prefix is in the default namespace, which only a declaration sets.
        const bool tiff = prefix.empty() ? bound(element, "") == kTiffNamespace
                                         : names(element, prefix, kTiffNamespace, "tiff");
        if (local != "Orientation" || !tiff) return;
        const auto only = element.first_child();
        if (!only || only.next_sibling() ||
            (only.type() != pugi::node_pcdata && only.type() != pugi::node_cdata)) {
            unclear("The sidecar's orientation element holds no single value");
            return;
        }
        const auto value_at = markup.at(only.value());
        const bool cdata = only.type() == pugi::node_cdata;
        const size_t end = value_at ? text.find(cdata ? "]]>" : "<", *value_at) : std::string_view::npos;
        if (end == std::string_view::npos) {
            unclear("The sidecar's orientation cannot be found in its text");
            return;
        }
        out.spots.push_back({*value_at, end, only.value(), false, 0});
    });
    return out;
}

// Where an orientation goes into a sidecar that has none: after the name of the first
// rdf:Description in which a prefix is bound to the TIFF namespace, with that prefix; else of the
// first in which "tiff" is free, with a declaration of it.
struct Insertion {
    size_t at = 0;
    std::string prefix;
    bool declare = false;
};

Result<Insertion> plan_insertion(const Markup& markup) {
    std::vector<pugi::xml_node> descriptions;
    each_element(markup.doc(), [&](pugi::xml_node element) {
        const auto [prefix, local] = split_name(element.name());
        if (local == "Description" && !prefix.empty() && names(element, prefix, kRdfNamespace, "rdf"))
            descriptions.push_back(element);
    });
    if (descriptions.empty()) return failure("The sidecar has no rdf:Description to put the orientation in");
    auto after_name = [&](pugi::xml_node element) {
        return *markup.at(element.name()) + std::strlen(element.name());
    };
    for (const auto& description : descriptions) {
        std::vector<std::string_view> seen;
        for (auto n = description; n && n.type() == pugi::node_element; n = n.parent()) {
            for (const auto a : n.attributes()) {
                const auto [xmlns, prefix] = split_name(a.name());
                if (xmlns != "xmlns" || prefix.empty()) continue;
                if (std::find(seen.begin(), seen.end(), prefix) != seen.end()) continue;
                seen.push_back(prefix);
                if (std::string_view(a.value()) == kTiffNamespace)
                    return Insertion{after_name(description), std::string(prefix), false};
            }
        }
    }
    for (const auto& description : descriptions) {
        if (!bound(description, "tiff")) return Insertion{after_name(description), "tiff", true};
    }
    return failure("The sidecar binds the prefix tiff to another namespace and the TIFF namespace to none");
}

std::string inserted_text(const Insertion& insertion, uint16_t orientation) {
    std::string out = insertion.declare ? kTiffDeclaration : std::string();
    out += " " + insertion.prefix + ":Orientation=\"" + std::to_string(orientation) + "\"";
    return out;
}

struct ReadText {
    std::string text;
    int err = 0;  // errno of a failed read: EINVAL not a regular file, EFBIG too large, EILSEQ not UTF-8
};

// Sidecars are read whole, so they are read the way every user file is: only a regular file
// (a FIFO would block the finish for good, a link to a device would never end), and only up to
// a size no real sidecar comes near, so a huge file fails its photo instead of the process's memory.
ReadText read_text(const fs::path& path) {
    UniqueFd fd = open_regular_file(path, O_RDONLY);
    if (!fd) return {{}, errno};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {{}, errno};
    if (static_cast<uint64_t>(st.st_size) > kMaxSidecarBytes) return {{}, EFBIG};
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t have = 0;
    while (true) {
        // One byte of room beyond the cap tells a file that grew past it since the fstat.
        if (have == text.size()) {
            if (text.size() > kMaxSidecarBytes) return {{}, EFBIG};
            text.resize(std::min<size_t>(std::max<size_t>(2 * text.size(), 4096), kMaxSidecarBytes + 1));
        }
        const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return {{}, errno};
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    text.resize(have);
    if (!text::is_valid_utf8(text)) return {{}, EILSEQ};
    return {std::move(text), 0};
}

std::string read_error_text(int err) {
    switch (err) {
        case EILSEQ:
            return "the file is not valid UTF-8 text";
        case EINVAL:
            return "it is not a regular file";
        case EFBIG:
            return "it is larger than " + std::to_string(kMaxSidecarBytes >> 20) + " MiB";
        default:
            return os_error_text(err);
    }
}

// The write that every sidecar change goes through. `unchanged_from`, when given, is the text the
// change was computed from: the sidecar is compared with it once more just before the rename, so
// another program's edit in the meantime is not silently replaced (operation_canceled then).
std::error_code write_through_temporary(const fs::path& link_or_file, std::string_view bytes,
                                        Placement placement, const std::string* unchanged_from) {
    // A link stays a link: the file it names is replaced, through a temporary beside that file.
    const auto resolved = written_file(link_or_file);
    if (!resolved) return std::make_error_code(std::errc::no_such_file_or_directory);
    const fs::path& path = *resolved;
    const fs::path temporary = temporary_path(path);
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) return {errno, std::generic_category()};
        // A rewritten sidecar keeps the permissions its owner gave it (best effort).
        struct stat previous {};
        if (placement == Placement::Replace && ::stat(path.c_str(), &previous) == 0) {
            (void)::fchmod(fd.get(), previous.st_mode & 07777);
        }
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                return {errno, std::generic_category()};
            }
            written += static_cast<size_t>(n);
        }
        if (::fsync(fd.get()) != 0) return {errno, std::generic_category()};
        if (const int err = fd.close(); err != 0) return {err, std::generic_category()};
    }
    if (unchanged_from != nullptr) {
        const auto now = read_text(path);
        if (now.err != 0 || now.text != *unchanged_from) {
            ::unlink(temporary.c_str());
            return std::make_error_code(std::errc::operation_canceled);
        }
    }
    std::error_code renamed;
    if (placement == Placement::OnlyNew) {
        renamed = rename_no_replace(temporary, path);
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
        renamed = {errno, std::generic_category()};
    }
    if (renamed) {
        ::unlink(temporary.c_str());
        return renamed;
    }
    sync_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
    return {};
}

std::string reading_text(std::optional<uint16_t> orientation) {
    return orientation ? "orientation " + std::to_string(*orientation) : std::string("no orientation");
}

// Writes a change and makes sure it says what was meant: the new text is read as the markup
// reader reads it before anything is written, and the sidecar once more from the disk after the
// rename, so a change that would leave another value in force (or a write that did not land) is
// a failure of the photo instead of a turn reported done. `reads_as` is the orientation the
// sidecar must hold afterwards, none when it must hold none.
Status write_for_change(const fs::path& path, std::string_view bytes, Placement placement,
                        const std::string* unchanged_from, std::string_view race_message,
                        std::optional<uint16_t> reads_as) {
    if (read_orientation(bytes) != reads_as) {
        return failure("Cannot write the sidecar: the changed text would not read as " +
                       reading_text(reads_as));
    }
    const auto ec = write_through_temporary(path, bytes, placement, unchanged_from);
    if (ec) {
        if (ec == std::errc::operation_canceled ||
            (placement == Placement::OnlyNew && ec == std::errc::file_exists)) {
            return failure(std::string(race_message));
        }
        return failure(with_os_text("Cannot write the sidecar: ", ec.value()));
    }
    const auto written = read_text(path);
    if (written.err != 0)
        return failure("Cannot read the written sidecar back: " + read_error_text(written.err));
    if (const auto found = read_orientation(written.text); found != reads_as) {
        return failure("The written sidecar reads as " + reading_text(found) + " instead of " +
                       reading_text(reads_as));
    }
    return ok();
}

// Journals written before undo records were kept: after an "added" change is taken back, the
// tiff declaration the change brought in (directly before its attribute) goes too. It stays when
// any tiff property is left that could need it.
std::string remove_added_orientation(std::string_view text) {
    const auto found = find_orientation(text);
    if (found && *found && (*found)->attribute) {
        const ValueSpot& spot = **found;
        const std::string inserted = kTiffDeclaration + " ";
        if (spot.name >= inserted.size() &&
            text.substr(spot.name - inserted.size(), inserted.size()) == inserted) {
            std::string without(text.substr(0, spot.name - inserted.size()));
            without += text.substr(spot.end + 1);
            if (without.find("tiff:") == std::string::npos) return without;
        }
    }
    return remove_orientation(text);
}

// What the undo of a sidecar change needs, kept in the journal item as JSON: the hash of the
// sidecar before the turn, and the value's bytes it replaced or how the attribute was inserted.
struct Record {
    std::string hash;
    std::optional<std::string> value;   // replaced: the bytes of the old value as stored
    std::optional<Insertion> inserted;  // added: the prefix used and whether it was declared
    bool created = false;
};

std::string to_text(const Record& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (record.created) {
        out["created"] = true;
        return out.dump();
    }
    out["hash"] = record.hash;
    if (record.value) out["value"] = *record.value;
    if (record.inserted) {
        out["prefix"] = record.inserted->prefix;
        out["declared"] = record.inserted->declare;
    }
    return out.dump();
}

std::optional<Record> record_from_text(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    Record record;
    if (const auto c = parsed.find("created"); c != parsed.end() && c->is_boolean() && c->get<bool>()) {
        record.created = true;
        return record;
    }
    const auto hash = parsed.find("hash");
    if (hash == parsed.end() || !hash->is_string()) return std::nullopt;
    record.hash = hash->get<std::string>();
    if (const auto v = parsed.find("value"); v != parsed.end()) {
        if (!v->is_string()) return std::nullopt;
        record.value = v->get<std::string>();
    }
    const auto prefix = parsed.find("prefix");
    const auto declared = parsed.find("declared");
    if (prefix != parsed.end() || declared != parsed.end()) {
        if (prefix == parsed.end() || !prefix->is_string() || declared == parsed.end() ||
            !declared->is_boolean()) {
            return std::nullopt;
        }
        record.inserted = Insertion{0, prefix->get<std::string>(), declared->get<bool>()};
    }
    return record;
}

// The text before the turn, from the text the turn left and the journal's record; none when the
// turn's change is not where the record says (the sidecar was edited since).
std::optional<std::string> before_the_turn(std::string_view text, const Record& record, SidecarChange change,
                                           uint16_t new_orientation) {
    const auto found = find_orientation(text);
    if (!found || !*found) return std::nullopt;
    const ValueSpot& spot = **found;
    std::string out;
    if (change == SidecarChange::Replaced && record.value) {
        out = std::string(text.substr(0, spot.begin)) + *record.value + std::string(text.substr(spot.end));
    } else if (change == SidecarChange::Added && record.inserted && spot.attribute) {
        const std::string inserted = inserted_text(*record.inserted, new_orientation);
        const size_t after = spot.end + 1;
        if (after < inserted.size() || text.substr(after - inserted.size(), inserted.size()) != inserted)
            return std::nullopt;
        out = std::string(text.substr(0, after - inserted.size())) + std::string(text.substr(after));
    } else {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::string_view to_word(SidecarChange change) {
    switch (change) {
        case SidecarChange::Created:
            return "xmp:created";
        case SidecarChange::Replaced:
            return "xmp:replaced";
        case SidecarChange::Added:
            return "xmp:added";
    }
    return "xmp:created";
}

std::optional<SidecarChange> change_from_word(std::string_view word) {
    for (const auto change : {SidecarChange::Created, SidecarChange::Replaced, SidecarChange::Added}) {
        if (to_word(change) == word) return change;
    }
    return std::nullopt;
}

std::string sidecar_template(uint16_t orientation) {
    std::string out;
    out += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
    out += " <rdf:RDF xmlns:rdf=\"" + std::string(kRdfNamespace) + "\">\n";
    out += "  <rdf:Description rdf:about=\"\"\n";
    out += "    xmlns:tiff=\"" + std::string(kTiffNamespace) + "\"\n";
    out += "    tiff:Orientation=\"" + std::to_string(orientation) + "\"/>\n";
    out += " </rdf:RDF>\n";
    out += "</x:xmpmeta>\n";
    out += "<?xpacket end=\"w\"?>\n";
    return out;
}

Result<std::optional<ValueSpot>> find_orientation(std::string_view text) {
    const Markup markup(text);
    if (!markup.parsed()) return failure(markup.problem());
    auto located = locate(markup, text);
    if (located.problem) return failure(std::move(*located.problem));
    if (located.spots.size() > 1) return failure("The sidecar holds more than one orientation");
    if (located.spots.empty()) return std::optional<ValueSpot>();
    return std::optional<ValueSpot>(std::move(located.spots.front()));
}

std::optional<uint16_t> orientation_of(std::string_view value) {
    value = text::trim(value);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
    uint16_t parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    if (parsed < 1 || parsed > 8) return std::nullopt;
    return parsed;
}

std::optional<std::pair<size_t, size_t>> value_range(std::string_view text) {
    const auto found = find_orientation(text);
    if (!found || !*found) return std::nullopt;
    return std::pair{(*found)->begin, (*found)->end};
}

std::optional<uint16_t> read_orientation(std::string_view text) {
    const auto found = find_orientation(text);
    if (!found || !*found) return std::nullopt;
    return orientation_of((*found)->value);
}

Result<std::string> set_orientation(std::string_view text, uint16_t orientation) {
    const std::string value = std::to_string(orientation);
    const Markup markup(text);
    if (!markup.parsed()) return failure(markup.problem());
    auto located = locate(markup, text);
    if (located.problem) return failure(std::move(*located.problem));
    if (located.spots.size() > 1) return failure("The sidecar holds more than one orientation");
    if (!located.spots.empty()) {
        const auto& spot = located.spots.front();
        return std::string(text.substr(0, spot.begin)) + value + std::string(text.substr(spot.end));
    }
    CV_ASSIGN(const auto insertion, plan_insertion(markup));
    return std::string(text.substr(0, insertion.at)) + inserted_text(insertion, orientation) +
           std::string(text.substr(insertion.at));
}

std::string remove_orientation(std::string_view text) {
    const auto found = find_orientation(text);
    if (!found || !*found || !(*found)->attribute) return std::string(text);
    size_t start = (*found)->name;
    while (start > 0 && is_xml_space(text[start - 1]))
        --start;
    std::string out(text.substr(0, start));
    out += text.substr((*found)->end + 1);
    return out;
}

bool as_before_turn(const fs::path& path, SidecarChange change, const std::optional<std::string>& record_text) {
    if (!record_text) return false;
    const auto record = record_from_text(*record_text);
    if (!record || record->created != (change == SidecarChange::Created)) return false;
    if (record->created) return !entry_exists(path);
    const auto read = read_text(path);
    return read.err == 0 && hash::compute_bytes_xxhash64(read.text) == record->hash;
}

Result<fs::path> written_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    auto target = fs::canonical(path, ec);
    if (ec) return failure("The sidecar is a link that leads nowhere: " + ec.message());
    return target;
}

fs::path temporary_path(const fs::path& path) {
    fs::path temporary = path;
    temporary.replace_extension("xmp.corvane-tmp");
    return temporary;
}

Result<SidecarState> inspect(const fs::path& path, uint16_t fallback) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return SidecarState{fallback, SidecarChange::Created, to_text(Record{{}, {}, {}, true})};
    }
    const auto read = read_text(path);
    if (read.err != 0) return failure("Cannot read the sidecar: " + read_error_text(read.err));
    const Markup markup(read.text);
    if (!markup.parsed()) return failure(markup.problem());
    auto located = locate(markup, read.text);
    if (located.problem) return failure(std::move(*located.problem));
    if (located.spots.size() > 1) return failure("The sidecar holds more than one orientation");
    Record record;
    record.hash = hash::compute_bytes_xxhash64(read.text);
    if (!located.spots.empty()) {
        const auto& spot = located.spots.front();
        const auto found = orientation_of(spot.value);
        // Overwriting it would lose a value the undo could not tell back.
        if (!found) {
            return failure("The sidecar's orientation \"" + text::sanitize_utf8(spot.value) +
                           "\" is not one of 1 to 8");
        }
        record.value = read.text.substr(spot.begin, spot.end - spot.begin);
        return SidecarState{*found, SidecarChange::Replaced, to_text(record)};
    }
    CV_ASSIGN(const auto insertion, plan_insertion(markup));
    record.inserted = insertion;
    return SidecarState{fallback, SidecarChange::Added, to_text(record)};
}

Status apply(const fs::path& path, SidecarChange change, uint16_t old_orientation, uint16_t new_orientation,
             const std::optional<std::string>& record_text) {
    constexpr std::string_view kAppeared = "A sidecar appeared while the fix was running";
    constexpr std::string_view kChanged = "The sidecar changed while the fix was running";
    if (change == SidecarChange::Created) {
        if (entry_exists(path)) return failure(std::string(kAppeared));
        return write_for_change(path, sidecar_template(new_orientation), Placement::OnlyNew, nullptr,
                                kAppeared, new_orientation);
    }
    const auto read = read_text(path);
    if (read.err != 0) return failure("Cannot write the sidecar: " + read_error_text(read.err));
    if (record_text) {
        const auto record = record_from_text(*record_text);
        if (!record || record->hash != hash::compute_bytes_xxhash64(read.text))
            return failure(std::string(kChanged));
    }
    const auto current = read_orientation(read.text);
    const bool as_planned =
        change == SidecarChange::Replaced ? current == old_orientation : !current.has_value();
    if (!as_planned) return failure(std::string(kChanged));
    CV_ASSIGN(const std::string updated, set_orientation(read.text, new_orientation));
    return write_for_change(path, updated, Placement::Replace, &read.text, kChanged, new_orientation);
}

Status revert(const fs::path& path, SidecarChange change, uint16_t old_orientation, uint16_t new_orientation,
              const std::optional<std::string>& record_text) {
    constexpr std::string_view kLeft = "The sidecar was changed after the fix; left as is";
    const auto read = read_text(path);
    if (read.err != 0) return failure("Cannot write the sidecar: " + read_error_text(read.err));
    if (read_orientation(read.text) != new_orientation) return failure(std::string(kLeft));
    if (record_text) {
        const auto record = record_from_text(*record_text);
        if (!record || record->created != (change == SidecarChange::Created))
            return failure("Journal does not say what was done to the sidecar");
        if (change == SidecarChange::Created) {
            // Only the file the turn wrote goes; one edited since keeps what was written into it.
            if (read.text != sidecar_template(new_orientation)) return failure(std::string(kLeft));
        } else {
            const auto before = before_the_turn(read.text, *record, change, new_orientation);
            if (!before || hash::compute_bytes_xxhash64(*before) != record->hash) {
                return failure("The sidecar was changed after the fix in other places; left as is");
            }
            const std::optional<uint16_t> reads_as =
                change == SidecarChange::Replaced ? std::optional<uint16_t>(old_orientation) : std::nullopt;
            CV_TRY(write_for_change(path, *before, Placement::Replace, &read.text, kLeft, reads_as));
            const auto back = read_text(path);
            if (back.err != 0 || hash::compute_bytes_xxhash64(back.text) != record->hash)
                return failure("The sidecar does not read back as it was before the fix");
            return ok();
        }
    }
    switch (change) {
        case SidecarChange::Added:
            return write_for_change(path, remove_added_orientation(read.text), Placement::Replace, &read.text,
                                    kLeft, std::nullopt);
        case SidecarChange::Replaced: {
            CV_ASSIGN(const std::string restored, set_orientation(read.text, old_orientation));
            return write_for_change(path, restored, Placement::Replace, &read.text, kLeft, old_orientation);
        }
        case SidecarChange::Created:
            if (::unlink(path.c_str()) != 0)
                return failure(with_os_text("Cannot write the sidecar: ", errno));
            sync_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
            return ok();
    }
    return ok();
}

}  // namespace corvane::core::file_ops::xmp
