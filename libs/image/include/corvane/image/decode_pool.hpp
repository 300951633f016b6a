// The four decode threads on which every picture of the image scheme is made, so that the shell's
// and the loopback host's own threads never wait for a decode.
#pragma once

#include <functional>
#include <string>

namespace corvane::image {

// Queues the job, starting the four threads on the first call, and returns at once. The job runs
// once, on a decode thread; whatever it throws is dropped.
void run_on_decode_thread(std::function<void()> job);

// The kernel names of the decode threads: "corvane-decode" and the worker number. Linux keeps 15
// bytes of a thread name, one short of "corvane-decode-0", so the hyphen before the number goes.
std::string decode_thread_name(unsigned worker);

}  // namespace corvane::image
