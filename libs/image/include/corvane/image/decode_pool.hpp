// The four decode threads on which every picture of the image scheme is made, so that the shell's
// and the loopback host's own threads never wait for a decode.
#pragma once

#include <functional>
#include <string>

namespace corvane::image {

// Who waits for a picture. The viewer's preview or full-size picture is what the photographer is
// looking at now, so it goes ahead of every grid thumbnail or face crop still queued; a page that
// asks for a whole folder's thumbnails at once would otherwise leave the viewer's stage empty
// until they are all made.
enum class DecodePriority {
    Viewer,
    Grid,
};

// Queues the job, starting the four threads on the first call, and returns at once. The job runs
// once, on a decode thread; whatever it throws is dropped. A free thread takes the newest viewer
// job first (the photo stepped to last is the one on screen), then grid jobs in the order they
// came, which is the order the page asks for its cards: those on screen first.
void run_on_decode_thread(std::function<void()> job, DecodePriority priority = DecodePriority::Grid);

// The kernel names of the decode threads: "corvane-decode" and the worker number. Linux keeps 15
// bytes of a thread name, one short of "corvane-decode-0", so the hyphen before the number goes.
std::string decode_thread_name(unsigned worker);

}  // namespace corvane::image
