// Must not compile: library_add_root's row in commands.json names "path" only, so a handler reading
// "folder" is refused when it is built rather than answering every call with a missing key.
#include "corvane/desktop/command_frame.hpp"

namespace corvane::desktop {

Arg<std::string> read_unnamed_key(const Args& args) {
    return read_path(args, Key{"library_add_root", "folder"});
}

}  // namespace corvane::desktop
