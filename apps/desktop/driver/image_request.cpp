// Answers corvane:// requests from the command line through the decode pool, as the shell would:
//   corvane_image_request DATA_DIR ORIGIN URI [URI...]
// DATA_DIR holds corvane_library.db and the thumbnails folder. Prints one line per answer
// (status, headers, body size) in request order; with CORVANE_SAVE_BODIES=dir also writes bodies.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/protocol.hpp"
#include "corvane/image/cache.hpp"

using namespace corvane;

// Exits 2 on wrong usage and 1 when the catalogue cannot be opened; otherwise 0, whatever status
// the answers carry, so a caller has to read the printed lines.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DATA_DIR ORIGIN URI [URI...]\n", argv[0]);
        return 2;
    }
    core::log::init_from_env();
    const std::filesystem::path data = argv[1];
    auto db = core::db::Database::open((data / core::db::kCatalogueFileName).string());
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().text().c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(data / "thumbnails", ec);
    auto cache = std::make_shared<image::ThumbnailCache>((data / "thumbnails").string());
    cache->remove_leftover_temporaries();
    auto context = std::make_shared<desktop::protocol::SchemeContext>(argv[2]);
    context->register_state({*db, cache});

    // The URIs start at argv[3]: with argc 5 there are two, argv[3] and argv[4]. The usage check
    // above guarantees at least one.
    const int count = argc - 3;
    std::vector<std::optional<desktop::protocol::Response>> answers(count);
    std::mutex mutex;
    std::condition_variable done;
    int remaining = count;
    for (int i = 0; i < count; ++i) {
        // The index is captured by value because the loop moves on before an answer may come; the
        // rest is by reference, which holds because main waits below for the last callback.
        desktop::protocol::spawn_decode(context, argv[3 + i], [&, i](desktop::protocol::Response response) {
            std::lock_guard lock(mutex);
            answers[i] = std::move(response);
            // Notifying with the mutex held keeps main from waking and destroying the condition
            // variable while this call still uses it.
            if (--remaining == 0) done.notify_one();
        });
    }
    std::unique_lock lock(mutex);
    // The predicate also covers answers that all arrived before this wait began. Past it every
    // slot is filled, so the dereference below is valid.
    done.wait(lock, [&] { return remaining == 0; });
    const char* save = std::getenv("CORVANE_SAVE_BODIES");
    for (int i = 0; i < count; ++i) {
        const auto& r = *answers[i];
        std::printf("%s %d", argv[3 + i], r.status);
        for (const auto& h : r.headers)
            std::printf(" [%s: %s]", h.name.c_str(), h.value.c_str());
        std::printf(" %zu bytes\n", r.body.size());
        if (save) {
            // Bodies are numbered by request position from 0, so the first URI's goes to answer-0.
            std::ofstream out(std::filesystem::path(save) / ("answer-" + std::to_string(i)),
                              std::ios::binary);
            out.write(reinterpret_cast<const char*>(r.body.data()),
                      static_cast<std::streamsize>(r.body.size()));
        }
    }
    return 0;
}
