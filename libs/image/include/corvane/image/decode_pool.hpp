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

// The one who asked for a picture, as the decode threads see it: the page's card, the window's
// scheme request, the host's waiting connection all tell them the same two things.
struct Asker {
    // Asked on the decode thread just before the job would start: false drops it unrun, since the
    // one who asked has let the picture go (a card scrolled past, a connection closed). Empty:
    // always wanted. A job already running is never stopped; what it makes still lands in the cache.
    std::function<bool()> waiting;
    // Called on the decode thread as the job begins (the host's bound on a decode that never ends
    // counts from then, not from the time spent behind other work). Empty: nobody to tell.
    std::function<void()> started;
};

// A picture to make, and who waits for it.
struct DecodeJob {
    std::function<void()> run;
    Asker asker;
    DecodePriority priority = DecodePriority::Grid;
};

// Queues the job, starting the four threads on the first call, and returns at once. The job runs
// at most once, on a decode thread; whatever it throws is dropped. A free thread takes the newest
// viewer job first (the photo stepped to last is the one on screen), then the newest grid job:
// after a fast scroll the cards the photographer is looking at were asked for last, and those
// asked for on the way are either dropped by their asker or can wait.
void run_on_decode_thread(DecodeJob job);
void run_on_decode_thread(std::function<void()> job, DecodePriority priority = DecodePriority::Grid);

// How many decode threads there are.
unsigned decode_thread_count();

// The kernel names of the decode threads: "corvane-decode" and the worker number. Linux keeps 15
// bytes of a thread name, one short of "corvane-decode-0", so the hyphen before the number goes.
std::string decode_thread_name(unsigned worker);

}  // namespace corvane::image
