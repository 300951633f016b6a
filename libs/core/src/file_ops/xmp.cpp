#include "corvane/core/file_ops/xmp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "corvane/core/file_ops/fs_util.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::file_ops::xmp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kName = "tiff:Orientation";
constexpr std::string_view kElementOpen = "<tiff:Orientation>";
constexpr std::string_view kDescriptionOpen = "<rdf:Description";
constexpr std::string_view kTiffDeclarationOpen = "xmlns:tiff=";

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

// The attribute form of the orientation: where its name starts and the value between its quotes.
// XML allows blanks around "=" and either quote; exiftool writes single quotes, so a search for
// the double-quoted form alone would miss the value and insert a second, invalid attribute.
struct Attribute {
    size_t name_start = 0;
    size_t value_begin = 0;
    std::optional<size_t> value_end;  // the closing quote; none when the text ends first
};

std::optional<Attribute> find_attribute(std::string_view text) {
    for (size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, at + 1)) {
        // "exif:tiff:Orientation" is not ours, and neither is a name that merely ends the same.
        if (at == 0 || !is_xml_space(text[at - 1])) continue;
        size_t i = at + kName.size();
        while (i < text.size() && is_xml_space(text[i]))
            ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && is_xml_space(text[i]))
            ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
        const char quote = text[i];
        Attribute found{at, i + 1, std::nullopt};
        const size_t close = text.find(quote, i + 1);
        if (close != std::string_view::npos) found.value_end = close;
        return found;
    }
    return std::nullopt;
}

struct ReadText {
    std::string text;
    int err = 0;  // errno of a failed read, or EILSEQ for text that is not UTF-8
};

ReadText read_text(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {{}, errno};
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return {{}, errno};
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    if (text::sanitize_utf8(text) != text) return {{}, EILSEQ};
    return {std::move(text), 0};
}

std::string read_error_text(int err) {
    return err == EILSEQ ? std::string("the file is not valid UTF-8 text") : os_error_text(err);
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

Status write_for_change(const fs::path& path, std::string_view bytes, Placement placement,
                        const std::string* unchanged_from, std::string_view race_message) {
    const auto ec = write_through_temporary(path, bytes, placement, unchanged_from);
    if (!ec) return ok();
    if (ec == std::errc::operation_canceled ||
        (placement == Placement::OnlyNew && ec == std::errc::file_exists)) {
        return failure(std::string(race_message));
    }
    return failure(with_os_text("Cannot write the sidecar: ", ec.value()));
}

// After an "added" change is taken back, the tiff declaration the change brought in (directly
// before its attribute) goes too, so the sidecar is byte for byte what it was. It stays when any
// tiff property is left that could need it.
std::string remove_added_orientation(std::string_view text) {
    const size_t description = text.find(kDescriptionOpen);
    const auto attribute = find_attribute(text);
    if (description != std::string_view::npos && attribute && attribute->value_end) {
        const size_t declaration_at = description + kDescriptionOpen.size();
        const std::string inserted_pair = kTiffDeclaration + " " + std::string(kName) + "=";
        if (text.substr(declaration_at, inserted_pair.size()) == inserted_pair &&
            attribute->name_start == declaration_at + kTiffDeclaration.size() + 1) {
            std::string without(text.substr(0, declaration_at));
            without += text.substr(*attribute->value_end + 1);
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
    if (const auto attribute = find_attribute(text)) {
        if (!attribute->value_end) return std::nullopt;
        return std::pair{attribute->value_begin, *attribute->value_end};
    }
    const size_t open = text.find(kElementOpen);
    if (open == std::string_view::npos) return std::nullopt;
    const size_t begin = open + kElementOpen.size();
    const size_t end = text.find('<', begin);
    if (end == std::string_view::npos) return std::nullopt;
    return std::pair{begin, end};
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
    const size_t first_description = text.find(kDescriptionOpen);
    if (first_description == std::string_view::npos) {
        return failure("The sidecar has no rdf:Description to put the orientation in");
    }
    size_t target = first_description;
    bool declare = true;
    const size_t declared_at = text.find(kTiffDeclarationOpen);
    if (declared_at != std::string_view::npos) {
        // The prefix must be bound where the attribute goes: on the description itself or an
        // element around it. Tools such as exiftool write one rdf:Description per namespace, so
        // the tiff one is often not the first; the attribute then goes into the one that binds it.
        const size_t first_tag_end = text.find('>', first_description);
        const size_t holder = text.rfind(kDescriptionOpen, declared_at);
        if (declared_at < first_tag_end) {
            declare = false;
        } else if (holder != std::string_view::npos && text.find('>', holder) > declared_at) {
            target = holder;
            declare = false;
        }
        // Otherwise the binding sits on some inner element; a declaration of our own on the
        // description is valid XML and binds the same namespace.
    } else if (text.find(kTiffNamespace) != std::string_view::npos) {
        return failure("The sidecar names the TIFF namespace with another prefix");
    }
    const size_t insert_at = target + kDescriptionOpen.size();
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
    if (!attribute || !attribute->value_end) return std::string(text);
    size_t start = attribute->name_start;
    while (start > 0 && is_xml_space(text[start - 1]))
        --start;
    std::string out(text.substr(0, start));
    out += text.substr(*attribute->value_end + 1);
    return out;
}

fs::path temporary_path(const fs::path& path) {
    fs::path temporary = path;
    temporary.replace_extension("xmp.corvane-tmp");
    return temporary;
}

std::error_code write_atomic(const fs::path& path, std::string_view bytes, Placement placement) {
    return write_through_temporary(path, bytes, placement, nullptr);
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
                                kAppeared);
    }
    const auto read = read_text(path);
    if (read.err != 0) return failure("Cannot write the sidecar: " + read_error_text(read.err));
    const auto current = read_orientation(read.text);
    const bool as_planned =
        change == SidecarChange::Replaced ? current == old_orientation : !current.has_value();
    if (!as_planned) return failure(std::string(kChanged));
    CV_ASSIGN(const std::string updated, set_orientation(read.text, new_orientation));
    return write_for_change(path, updated, Placement::Replace, &read.text, kChanged);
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
                                    kLeft);
        case SidecarChange::Replaced: {
            CV_ASSIGN(const std::string restored, set_orientation(read.text, old_orientation));
            return write_for_change(path, restored, Placement::Replace, &read.text, kLeft);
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
