/*
 * Reads the kernel's mount table and answers questions about it: which mount holds a path, which
 * paths lie on pseudo file systems, and what to call the volume. Parsing turns the text into
 * entries; PseudoFileSystems keeps the device numbers of the pseudo ones and compares them with
 * what stat reports. A snapshot does not follow later mounts, so callers take a new one for each
 * operation. Paths must be canonical before they are matched with mount points, since that
 * comparison is on text.
 */
#include "corvane/core/library/volumes.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/core/library/roots.hpp"

namespace corvane::core::library {

namespace {

// The mount table writes blanks and similar characters as a backslash and three octal digits:
// "\040" gives 0*64 + 4*8 + 0 = 32, a space. The first digit stops at 3 because "\377" is already
// 255, the largest byte. Anything that does not fit the pattern is copied as it stands.
std::string decode_octal_escapes(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                // With the loop's own step this passes the four characters of the escape.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The fields are views into line, so the text behind it must outlive them. Runs of blanks give no
// empty fields.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto line = text.substr(0, newline);
        // A last line without a newline leaves the text empty, which ends the loop.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        const auto fields = split_blanks(line);
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        if (fields.size() < 7) continue;
        // The number of optional fields varies and may be zero, so the dash is searched for from
        // index 6. In "36 25 8:1 / /data rw shared:1 - ext4 /dev/sda1 rw" it is at index 7, the
        // type at 8 and the source at 9.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        // Both the type and the source must follow the dash; otherwise the line is skipped.
        if (dash + 2 >= fields.size()) continue;
        uint64_t device = 0;
        const auto numbers = fields[2];
        if (const auto colon = numbers.find(':'); colon != std::string_view::npos) {
            const std::string high(numbers.substr(0, colon)), low(numbers.substr(colon + 1));
            // makedev packs the two numbers the way st_dev holds them, which is what lets
            // type_of_device compare the two.
            device = makedev(std::strtoul(high.c_str(), nullptr, 10), std::strtoul(low.c_str(), nullptr, 10));
        }
        out.push_back(MountEntry{decode_octal_escapes(fields[4]), decode_octal_escapes(fields[dash + 2]),
                                 std::string(fields[dash + 1]), device});
    }
    return out;
}

// If the table cannot be opened the text stays empty, and so does the list.
std::vector<MountEntry> current_mounts() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return parse_mountinfo(text.str());
}

// Matches exact type names. tmpfs is not among them, so a folder in memory is not refused on that
// ground.
bool is_pseudo_file_system(std::string_view fs_type) {
    static constexpr std::string_view kPseudo[] = {
        "proc",    "sysfs",      "devtmpfs", "devpts",      "cgroup",    "cgroup2",    "debugfs",
        "tracefs", "securityfs", "pstore",   "bpf",         "configfs",  "fusectl",    "efivarfs",
        "mqueue",  "hugetlbfs",  "nsfs",     "binfmt_misc", "selinuxfs", "rpc_pipefs",
    };
    return std::find(std::begin(kPseudo), std::end(kPseudo), fs_type) != std::end(kPseudo);
}

PseudoFileSystems PseudoFileSystems::mounted() {
    return PseudoFileSystems(current_mounts());
}

PseudoFileSystems::PseudoFileSystems(const std::vector<MountEntry>& mounts) {
    for (const auto& m : mounts)
        if (is_pseudo_file_system(m.fs_type)) devices_.emplace_back(m.device, m.fs_type);
}

std::optional<std::string> PseudoFileSystems::type_of_device(uint64_t device) const {
    for (const auto& [dev, type] : devices_)
        if (dev == device) return type;
    return std::nullopt;
}

// A path that stat cannot read gives the same empty answer as one on an ordinary file system, so
// callers that care must test for existence themselves.
std::optional<std::string> PseudoFileSystems::type_of(const std::string& path) const {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return type_of_device(static_cast<uint64_t>(info.st_dev));
}

// Returns the first place on the way from root to path, root included, that lies on a pseudo file
// system, with its type. For root "/" and path "/sys/kernel/debug" that is "/sys", found before
// the deeper mount is looked at.
std::optional<std::pair<std::string, std::string>> PseudoFileSystems::first_below(
    const std::string& root, const std::string& path) const {
    if (devices_.empty() || !is_component_prefix(root, path)) return std::nullopt;
    // From the root down: a tmpfs mounted inside /sys is still reached only through sysfs.
    std::filesystem::path running(root);
    if (auto type = type_of(running.native())) return std::pair{running.native(), *type};
    for (const auto& component : std::filesystem::path(path).lexically_relative(root)) {
        if (component.empty() || component == ".") continue;
        running /= component;
        if (auto type = type_of(running.native())) return std::pair{running.native(), *type};
    }
    return std::nullopt;
}

// The longest matching mount point wins: "/mnt/usb/a" matches both "/" and "/mnt/usb" and belongs
// to the second.
std::optional<MountEntry> mount_for(std::string_view canonical_path, const std::vector<MountEntry>& mounts) {
    std::optional<MountEntry> best;
    for (const auto& m : mounts) {
        if (!is_component_prefix(m.mount_point, canonical_path)) continue;
        // Later entries with the same mount point are mounted over the earlier ones.
        if (!best || m.mount_point.size() >= best->mount_point.size()) best = m;
    }
    return best;
}

bool is_removable_mount(std::string_view mount_point) {
    for (std::string_view base : {"/media", "/run/media", "/mnt"}) {
        // The prefix test accepts equality, so the size test is what keeps "/mnt" itself out while
        // "/mnt/usb" counts.
        if (mount_point.size() > base.size() && is_component_prefix(base, mount_point)) return true;
    }
    return false;
}

// Tries the label of the disk mounted at "/", then the host name, then a fixed text, so the result
// is not left empty when a disk has no label.
std::string start_volume_name() {
    const auto root = mount_for("/", current_mounts());
    if (root && root->source.starts_with("/dev/")) {
        std::error_code ec;
        const auto device = std::filesystem::canonical(root->source, ec);
        for (std::filesystem::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code link_ec;
            // The entries are links to device nodes, so both sides are resolved before comparing.
            // The error test matters: a link that fails to resolve gives an empty path, which
            // would equal device if that had failed too.
            if (std::filesystem::canonical(it->path(), link_ec) == device && !link_ec) {
                // udev writes unusual characters of a label as \xNN.
                std::string label = it->path().filename().string();
                std::string decoded;
                for (size_t i = 0; i < label.size(); ++i) {
                    // "My\x20Disk" becomes "My Disk", since hexadecimal 20 is 32, a space. An
                    // incomplete escape is copied character by character.
                    if (label.compare(i, 2, "\\x") == 0 && i + 3 < label.size() &&
                        std::isxdigit(static_cast<unsigned char>(label[i + 2])) &&
                        std::isxdigit(static_cast<unsigned char>(label[i + 3]))) {
                        decoded.push_back(
                            static_cast<char>(std::strtol(label.substr(i + 2, 2).c_str(), nullptr, 16)));
                        i += 3;
                    } else {
                        decoded.push_back(label[i]);
                    }
                }
                return decoded;
            }
        }
    }
    char host[256] = {};
    // The last byte is held back and stays zero, because gethostname need not terminate a name it
    // has cut short.
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "This Computer";
}

}  // namespace corvane::core::library
