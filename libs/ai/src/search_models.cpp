/*
 * Loads the image embedder, text embedder and tagger of a model pack as one matched, read-only
 * set, and keeps it behind a lazy holder. The first get with a folder configured does the load,
 * and its outcome, failure included, is kept until reload. Callers share ownership, so a set
 * obtained before a reload stays valid while they hold it.
 */
#include "corvane/ai/search_models.hpp"

#include <sys/stat.h>

#include <chrono>

#include "corvane/ai/model_pack.hpp"
#include "corvane/core/log.hpp"

namespace corvane::ai {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {
constexpr std::string_view kLogTarget = "corvane_ai::search_models";
}

Result<std::shared_ptr<const SearchModels>> SearchModels::load(const std::filesystem::path& dir,
                                                               OnnxOptions options) {
    CV_ASSIGN(auto pack, ModelPack::open(dir));
    CV_ASSIGN(auto text, OnnxTextEmbedder::load(pack, options));
    auto taxonomy = Taxonomy::parse(bundled_taxonomy_text());
    // The taxonomy ships with the program, not with the pack, so a parse failure ends the process
    // instead of being reported as a pack error.
    if (!taxonomy) {
        std::fprintf(stderr, "the bundled taxonomy parses\n");
        std::abort();
    }
    // The tagger is built from the text embedder, which therefore has to load first.
    CV_ASSIGN(auto tagger, Tagger::build(std::move(taxonomy).value(), text, dir / ".cache"));
    CV_ASSIGN(auto image, OnnxImageEmbedder::load(pack, options));
    return from_parts(std::move(image), std::move(text), std::move(tagger));
}

Result<std::shared_ptr<const SearchModels>> SearchModels::from_parts(std::shared_ptr<ImageEmbedder> image,
                                                                     std::shared_ptr<TextEmbedder> text,
                                                                     std::shared_ptr<Tagger> tagger) {
    // Text and image vectors are compared with each other, which means something only for one
    // model and one length. Both embedders are dereferenced here and must not be null.
    if (image->model_id() != text->model_id() || image->dim() != text->dim())
        return AppError::make(
            AppErrorCode::InternalError,
            "Image model " + image->model_id() + " and text model " + text->model_id() + " do not match");
    auto models = std::make_shared<SearchModels>();
    models->image = std::move(image);
    models->text = std::move(text);
    models->tagger = std::move(tagger);
    return std::shared_ptr<const SearchModels>(std::move(models));
}

std::shared_ptr<const SearchModels> LazySearchModels::get() {
    // Held through the whole load, so callers arriving together wait for a single load instead of
    // starting their own.
    std::lock_guard guard(lock_);
    if (tried_) return models_;
    std::shared_ptr<const SearchModels> result;
    if (dir_) {
        struct stat st {};
        if (::stat((*dir_ / "manifest.json").c_str(), &st) != 0) {
            core::log::write(core::log::Level::Info, kLogTarget,
                             "No search model pack: search by meaning is off", {{"dir", dir_->string()}});
        } else {
            const auto start = std::chrono::steady_clock::now();
            auto loaded = SearchModels::load(*dir_, options_);
            if (loaded) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                result = std::move(loaded).value();
                core::log::write(core::log::Level::Info, kLogTarget, "Search model loaded",
                                 {{"model", result->image->model_id()}, {"ms", static_cast<int64_t>(ms)}});
            } else {
                core::log::write(core::log::Level::Warn, kLogTarget,
                                 "Could not load the search model: search by meaning is off",
                                 {{"error", loaded.error().text()}});
            }
        }
    } else {
        // No folder configured: nothing to say, and a later reload may still give one.
        return nullptr;
    }
    // Set after a missing or broken pack too, so later searches do not touch the disk again.
    tried_ = true;
    models_ = result;
    return result;
}

std::optional<std::filesystem::path> LazySearchModels::dir() {
    std::lock_guard guard(lock_);
    return dir_;
}

// Only forgets the old set; the next get pays for loading the new one.
void LazySearchModels::reload(std::filesystem::path dir) {
    std::lock_guard guard(lock_);
    dir_ = std::move(dir);
    models_.reset();
    tried_ = false;
}

}  // namespace corvane::ai
