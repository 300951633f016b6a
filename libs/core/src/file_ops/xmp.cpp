#include "corvane/core/file_ops/xmp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::file_ops::xmp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kName = "tiff:Orientation";
constexpr std::string_view kDescription = "rdf:Description";
constexpr std::string_view kDescriptionOpen = "<rdf:Description";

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

// The sidecar's markup as an XML reader sees it: start tags with their attributes, in document
// order. Comments, processing instructions, CDATA sections, the document type and text content
// are stepped over, so words that merely look like the orientation there (a comment keeping an
// old value, a caption quoting the property) are never taken for it. Positions are byte offsets
// into the text, so a change touches exactly the bytes it means to.
struct Attribute {
    std::string_view name;
    size_t name_start = 0;
    size_t value_begin = 0;  // just past the opening quote
    size_t value_end = 0;    // the closing quote
};

struct StartTag {
    std::string_view name;
    size_t open = 0;   // the "<"
    size_t close = 0;  // just past the ">"
    bool empty = false;
    bool tiff_in_scope = false;  // the tiff prefix is bound on this tag or one around it
    std::vector<Attribute> attributes;

    const Attribute* attribute(std::string_view wanted) const {
        for (const auto& a : attributes) {
            if (a.name == wanted) return &a;
        }
        return nullptr;
    }
};

bool is_name_end(char c) {
    return is_xml_space(c) || c == '/' || c == '>' || c == '=';
}

// Calls visit(tag) for each start tag up to the end of the text, or until visit returns false,
// or up to the first piece of markup that is not well formed (nothing after it counts: an XML
// reader stops there too). Only the open elements' scopes are kept, so a large sidecar costs no
// more memory than its text.
template <typename Visit>
void scan_markup(std::string_view text, Visit visit) {
    std::vector<bool> open;  // whether tiff is bound in each element not yet closed, innermost last
    auto skip_past = [&](size_t from, std::string_view end) {
        const size_t at = text.find(end, from);
        return at == std::string_view::npos ? std::string_view::npos : at + end.size();
    };
    StartTag tag;
    size_t i = 0;
    while (i < text.size()) {
        const size_t lt = text.find('<', i);
        if (lt == std::string_view::npos) return;
        const std::string_view rest = text.substr(lt);
        if (rest.starts_with("<!--")) {
            i = skip_past(lt + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skip_past(lt + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skip_past(lt + 2, "?>");
        } else if (rest.starts_with("<!")) {
            // A document type, with quoted literals and an internal subset that may hold ">".
            size_t j = lt + 2;
            int depth = 0;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (c == '"' || c == '\'') {
                    j = text.find(c, j + 1);
                    if (j == std::string_view::npos) return;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    --depth;
                } else if (c == '>' && depth <= 0) {
                    break;
                }
            }
            i = j >= text.size() ? std::string_view::npos : j + 1;
        } else if (rest.starts_with("</")) {
            i = skip_past(lt + 2, ">");
            if (!open.empty()) open.pop_back();
        } else {
            tag.open = lt;
            tag.empty = false;
            tag.attributes.clear();
            size_t j = lt + 1;
            while (j < text.size() && !is_name_end(text[j]))
                ++j;
            tag.name = text.substr(lt + 1, j - lt - 1);
            if (tag.name.empty()) return;
            bool closed = false;
            while (j < text.size()) {
                while (j < text.size() && is_xml_space(text[j]))
                    ++j;
                if (j >= text.size()) break;
                if (text[j] == '>') {
                    closed = true;
                    ++j;
                    break;
                }
                if (text.substr(j).starts_with("/>")) {
                    closed = true;
                    tag.empty = true;
                    j += 2;
                    break;
                }
                Attribute a;
                a.name_start = j;
                while (j < text.size() && !is_name_end(text[j]))
                    ++j;
                a.name = text.substr(a.name_start, j - a.name_start);
                while (j < text.size() && is_xml_space(text[j]))
                    ++j;
                if (a.name.empty() || j >= text.size() || text[j] != '=') return;
                ++j;
                while (j < text.size() && is_xml_space(text[j]))
                    ++j;
                if (j >= text.size() || (text[j] != '"' && text[j] != '\'')) return;
                const size_t quote_end = text.find(text[j], j + 1);
                if (quote_end == std::string_view::npos) return;
                a.value_begin = j + 1;
                a.value_end = quote_end;
                tag.attributes.push_back(a);
                j = quote_end + 1;
            }
            if (!closed) return;
            tag.close = j;
            tag.tiff_in_scope = (!open.empty() && open.back()) || tag.attribute("xmlns:tiff") != nullptr;
            if (!tag.empty) open.push_back(tag.tiff_in_scope);
            if (!visit(static_cast<const StartTag&>(tag))) return;
            i = j;
        }
    }
}

// The attribute form of the orientation: its name and value inside a start tag, in either quote
// with blanks around "=" as XML allows (exiftool writes single quotes).
struct Found {
    size_t name_start = 0;
    size_t value_begin = 0;
    size_t value_end = 0;
};

std::optional<Found> find_attribute(std::string_view text) {
    std::optional<Found> found;
    scan_markup(text, [&](const StartTag& tag) {
        if (const auto* a = tag.attribute(kName)) found = Found{a->name_start, a->value_begin, a->value_end};
        return !found;
    });
    return found;
}

// Where the first rdf:Description start tag opens.
std::optional<size_t> first_description(std::string_view text) {
    std::optional<size_t> found;
    scan_markup(text, [&](const StartTag& tag) {
        if (tag.name == kDescription) found = tag.open;
        return !found;
    });
    return found;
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
std::error_code write_through_temporary(const fs::path& path, std::string_view bytes, Placement placement,
                                        const std::string* unchanged_from) {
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

// After an "added" change is taken back, the tiff declaration the change brought in (directly
// before its attribute) goes too, so the sidecar is byte for byte what it was. It stays when any
// tiff property is left that could need it (a mere mention in a comment keeps it too, which is
// harmless).
std::string remove_added_orientation(std::string_view text) {
    const auto description = first_description(text);
    const auto attribute = find_attribute(text);
    if (description && attribute) {
        const size_t declaration_at = *description + kDescriptionOpen.size();
        const std::string inserted_pair = kTiffDeclaration + " " + std::string(kName) + "=";
        if (text.substr(declaration_at, inserted_pair.size()) == inserted_pair &&
            attribute->name_start == declaration_at + kTiffDeclaration.size() + 1) {
            std::string without(text.substr(0, declaration_at));
            without += text.substr(attribute->value_end + 1);
            if (without.find("tiff:") == std::string::npos) return without;
        }
    }
    return remove_orientation(text);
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

std::optional<std::pair<size_t, size_t>> value_range(std::string_view text) {
    // The attribute form counts first wherever it stands, then the first element form.
    std::optional<Found> attribute;
    std::optional<size_t> element_close;
    scan_markup(text, [&](const StartTag& tag) {
        if (const auto* a = tag.attribute(kName)) {
            attribute = Found{a->name_start, a->value_begin, a->value_end};
            return false;
        }
        if (!element_close && tag.name == kName && !tag.empty) element_close = tag.close;
        return true;
    });
    if (attribute) return std::pair{attribute->value_begin, attribute->value_end};
    if (!element_close) return std::nullopt;
    const size_t end = text.find('<', *element_close);
    if (end == std::string_view::npos) return std::nullopt;
    return std::pair{*element_close, end};
}

std::optional<uint16_t> read_orientation(std::string_view text) {
    const auto range = value_range(text);
    if (!range) return std::nullopt;
    std::string_view value = text::trim(text.substr(range->first, range->second - range->first));
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
    uint16_t parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    if (parsed < 1 || parsed > 8) return std::nullopt;
    return parsed;
}

Result<std::string> set_orientation(std::string_view text, uint16_t orientation) {
    const std::string value = std::to_string(orientation);
    if (const auto range = value_range(text)) {
        std::string out(text.substr(0, range->first));
        out += value;
        out += text.substr(range->second);
        return out;
    }
    // The prefix must be bound where the attribute goes: on the description itself or an element
    // around it. Tools such as exiftool write one rdf:Description per namespace, so the tiff one
    // is often not the first; the attribute then goes into the one that binds it.
    std::optional<size_t> first;
    std::optional<size_t> target;
    bool declared_anywhere = false;
    bool other_prefix = false;
    scan_markup(text, [&](const StartTag& tag) {
        if (tag.name == kDescription) {
            if (!first) first = tag.open;
            if (!target && tag.tiff_in_scope) target = tag.open;
        }
        for (const auto& a : tag.attributes) {
            if (a.name == "xmlns:tiff") {
                declared_anywhere = true;
            } else if ((a.name == "xmlns" || a.name.starts_with("xmlns:")) &&
                       text.substr(a.value_begin, a.value_end - a.value_begin) == kTiffNamespace) {
                other_prefix = true;
            }
        }
        return true;
    });
    if (!first) return failure("The sidecar has no rdf:Description to put the orientation in");
    // Otherwise a binding on some inner element does not reach the description; a declaration of
    // our own on it is valid XML and binds the same namespace.
    if (!target && !declared_anywhere && other_prefix) {
        return failure("The sidecar names the TIFF namespace with another prefix");
    }
    const bool declare = !target;
    const size_t insert_at = target.value_or(*first) + kDescriptionOpen.size();
    std::string out(text.substr(0, insert_at));
    if (declare) out += kTiffDeclaration;
    out += " ";
    out += kName;
    out += "=\"" + value + "\"";
    out += text.substr(insert_at);
    return out;
}

std::string remove_orientation(std::string_view text) {
    const auto attribute = find_attribute(text);
    if (!attribute) return std::string(text);
    size_t start = attribute->name_start;
    while (start > 0 && is_xml_space(text[start - 1]))
        --start;
    std::string out(text.substr(0, start));
    out += text.substr(attribute->value_end + 1);
    return out;
}

fs::path temporary_path(const fs::path& path) {
    fs::path temporary = path;
    temporary.replace_extension("xmp.corvane-tmp");
    return temporary;
}

Result<SidecarState> inspect(const fs::path& path, uint16_t fallback) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return SidecarState{fallback, SidecarChange::Created};
    const auto read = read_text(path);
    if (read.err != 0) return failure("Cannot read the sidecar: " + read_error_text(read.err));
    if (const auto found = read_orientation(read.text)) return SidecarState{*found, SidecarChange::Replaced};
    return SidecarState{fallback, SidecarChange::Added};
}

Status apply(const fs::path& path, SidecarChange change, uint16_t old_orientation, uint16_t new_orientation) {
    constexpr std::string_view kAppeared = "A sidecar appeared while the fix was running";
    constexpr std::string_view kChanged = "The sidecar changed while the fix was running";
    if (change == SidecarChange::Created) {
        if (entry_exists(path)) return failure(std::string(kAppeared));
        return write_for_change(path, sidecar_template(new_orientation), Placement::OnlyNew, nullptr,
                                kAppeared, new_orientation);
    }
    const auto read = read_text(path);
    if (read.err != 0) return failure("Cannot write the sidecar: " + read_error_text(read.err));
    const auto current = read_orientation(read.text);
    const bool as_planned =
        change == SidecarChange::Replaced ? current == old_orientation : !current.has_value();
    if (!as_planned) return failure(std::string(kChanged));
    CV_ASSIGN(const std::string updated, set_orientation(read.text, new_orientation));
    return write_for_change(path, updated, Placement::Replace, &read.text, kChanged, new_orientation);
}

Status revert(const fs::path& path, SidecarChange change, uint16_t old_orientation,
              uint16_t new_orientation) {
    constexpr std::string_view kLeft = "The sidecar was changed after the fix; left as is";
    const auto read = read_text(path);
    if (read.err != 0) return failure("Cannot write the sidecar: " + read_error_text(read.err));
    if (read_orientation(read.text) != new_orientation) return failure(std::string(kLeft));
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
