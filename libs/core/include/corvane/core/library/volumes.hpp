// Which mounted file system holds a folder, read from the kernel's mount table, and how the
// sidebar names it: removable media by their mount folder, the start volume by its label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::library {

struct MountEntry {
    std::string mount_point;
    std::string source;  // the device, e.g. /dev/sda1
    std::string fs_type;
    uint64_t device = 0;  // the st_dev of what the file system holds
};

// Entries of a /proc/self/mountinfo text, octal escapes (\040 for a blank) decoded.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// The mount table of this process (/proc/self/mountinfo); empty when it cannot be read.
std::vector<MountEntry> current_mounts();
// The entry with the longest mount point that is the path or one of its ancestors.
std::optional<MountEntry> mount_for(std::string_view canonical_path, const std::vector<MountEntry>& mounts);
// A file system the kernel makes up from its own state (proc, sysfs, devtmpfs, cgroup2, ...): it
// holds no photos, and its folders change while they are listed.
bool is_pseudo_file_system(std::string_view fs_type);
// The pseudo file systems mounted when it was made, by device: whether a folder lies on one is then
// a stat away, however many folders are asked about.
class PseudoFileSystems {
  public:
    static PseudoFileSystems mounted();
    explicit PseudoFileSystems(const std::vector<MountEntry>& mounts);
    // The type of the pseudo file system holding a file of this st_dev; none for any other.
    std::optional<std::string> type_of_device(uint64_t device) const;
    // The same for a path, links followed; none also when it cannot be looked at.
    std::optional<std::string> type_of(const std::string& path) const;
    // The first of path and its ancestors up to and with root that lies on one, and its type.
    std::optional<std::pair<std::string, std::string>> first_below(const std::string& root,
                                                                   const std::string& path) const;

  private:
    std::vector<std::pair<uint64_t, std::string>> devices_;
};

// Mounted under /media, /run/media or /mnt: a card, a stick or an external disk.
bool is_removable_mount(std::string_view mount_point);
// The file-system label of the volume mounted at "/", else the machine's host name.
std::string start_volume_name();

}  // namespace corvane::core::library
