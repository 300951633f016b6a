// The word index at library scale: 100,000 photos with names, cameras, tags, people and some
// recognised text. Measures a words search as the search service runs it (a pooled reader, no shoot,
// 5000 hits at most) with its p50 and p99 per query, and re-indexing every photo as the indexer
// does it (batches of 500 queued ids, one transaction each).
//
// Then a words search inside a folder, as the page asks for it (the search engine's words half with
// a folder scope), over a library of 20,000 photos: 5,000 named wedding_* in one folder, 50 more in
// another, the rest in shoot folders. Each run times the plain FTS5 ranking of the same expression
// over the whole index right after it, so the ratio of the two medians is taken under one load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "corvane/ai/search.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/search_index_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/log.hpp"

using namespace corvane::core;
using namespace corvane::core::db;

namespace {

constexpr int kPhotos = 100'000;

const std::vector<std::pair<std::string, std::string>> kCameras = {
    {"Canon", "Canon EOS R5"}, {"NIKON CORPORATION", "NIKON Z 6_2"}, {"SONY", "ILCE-7M4"},
    {"FUJIFILM", "X-T5"},      {"Apple", "iPhone 15 Pro"},           {"Leica Camera AG", "LEICA Q2"},
};
const std::vector<std::string> kLenses = {
    "RF 24-70mm F2.8 L IS USM", "NIKKOR Z 50mm f/1.8 S", "FE 85mm F1.8", "XF23mmF1.4 R LM WR", "",
    "Summilux 28 f/1.7 ASPH."};
// Tag ids and their words, English and Ukrainian as the taxonomy names them.
const std::vector<std::pair<std::string, std::vector<std::string>>> kTags = {
    {"beach", {"beach", "пляж"}},
    {"sunset", {"sunset", "захід", "сонця"}},
    {"forest", {"forest", "ліс"}},
    {"green", {"green", "зелений"}},
    {"mountain", {"mountain", "гори"}},
    {"city", {"city", "місто"}},
    {"street", {"street", "вулиця"}},
    {"portrait", {"portrait", "портрет"}},
    {"wedding", {"wedding", "весілля"}},
    {"dog", {"dog", "собака"}},
    {"cat", {"cat", "кіт"}},
    {"car", {"car", "автомобіль"}},
    {"snow", {"snow", "сніг"}},
    {"river", {"river", "річка"}},
    {"lake", {"lake", "озеро"}},
    {"flower", {"flower", "квітка"}},
    {"food", {"food", "їжа"}},
    {"church", {"church", "церква"}},
    {"bridge", {"bridge", "міст"}},
    {"night", {"night", "ніч"}},
    {"crowd", {"crowd", "натовп"}},
    {"child", {"child", "дитина"}},
    {"sea", {"sea", "море"}},
    {"boat", {"boat", "човен"}},
    {"sky", {"sky", "небо"}},
    {"cloud", {"cloud", "хмара"}},
    {"bird", {"bird", "птах"}},
    {"tree", {"tree", "дерево"}},
    {"road", {"road", "дорога"}},
    {"concert", {"concert", "концерт"}},
};
const std::vector<std::string> kNames = {"Olena",  "Taras",    "Andrii", "Iryna",    "Mykola", "Oksana",
                                         "Dmytro", "Yulia",    "Serhii", "Kateryna", "Bohdan", "Sofiia",
                                         "Maksym", "Nataliia", "Ivan",   "Hanna"};
const std::vector<std::string> kTextWords = {"exit",   "вихід",  "кав'ярня", "open",  "відчинено", "Київ",
                                             "street", "вулиця", "Хрещатик", "sale",  "знижки",    "2024",
                                             "bus",    "метро",  "pharmacy", "аптека"};

TagWords tag_words() {
    static const std::map<std::string, std::vector<std::string>> taxonomy(kTags.begin(), kTags.end());
    return [](const std::string& tag_id) {
        const auto it = taxonomy.find(tag_id);
        return it == taxonomy.end() ? std::vector<std::string>{} : it->second;
    };
}

void must(const Status& status, const char* what) {
    if (!status) {
        std::fprintf(stderr, "%s: %s %s\n", what, status.error().text().c_str(),
                     status.error().details.value_or("").c_str());
        std::abort();
    }
}

// One row of a prepared insert, the statement left ready for the next.
Status run(Statement& stmt) {
    CV_TRY(stmt.run());
    return stmt.reset();
}

Status insert_library(Connection& conn) {
    std::mt19937 rng(20240615);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    CV_ASSIGN(auto asset,
              conn.prepare("INSERT INTO assets (id, created_at, imported_at) VALUES (?1, ?2, ?2)"));
    CV_ASSIGN(auto file,
              conn.prepare("INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, "
                           "modified_at) VALUES (?1, ?2, ?3, ?1, 1000, 1)"));
    CV_ASSIGN(auto meta,
              conn.prepare("INSERT INTO asset_metadata (asset_id, camera_make, camera_model, lens) "
                           "VALUES (?1, ?2, ?3, ?4)"));
    CV_ASSIGN(auto tag, conn.prepare("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id, score, "
                                     "taxonomy_version) VALUES (?1, ?2, 0.5, 1)"));
    CV_ASSIGN(auto face, conn.prepare("INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, "
                                      "image_aspect, confidence, person_id) "
                                      "VALUES (?1, ?2, 0, 0, 0.1, 0.1, 100, 1.5, 0.9, ?3)"));
    CV_ASSIGN(auto text,
              conn.prepare("INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, "
                           "created_at, updated_at, photo_text) VALUES (?1, 'p', 'm', '1', 1, 1, ?2)"));
    CV_TRY(
        conn.exec("INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) "
                  "VALUES ('people', 'people', '/d', 1, 1)"));
    for (size_t i = 0; i < kNames.size() * 8; ++i) {
        CV_ASSIGN(auto person, conn.prepare("INSERT INTO persons (id, session_id, label, created_at) "
                                            "VALUES (?1, 'people', ?2, 1)"));
        // The first of each name alone, the others with a number, so a name finds several people.
        std::string label = kNames[i % kNames.size()];
        if (i >= kNames.size()) label.append(" ").append(std::to_string(i));
        person.bind(1, "person-" + std::to_string(i)).bind(2, label);
        CV_TRY(person.run());
    }

    char name[128];
    for (int i = 0; i < kPhotos; ++i) {
        const std::string id = "asset-" + std::to_string(i);
        asset.bind(1, id).bind(2, static_cast<int64_t>(i));
        CV_TRY(run(asset));
        std::snprintf(name, sizeof name, "/library/%d/shoot-%03d/IMG_%05d", 2015 + i % 10, (i / 400) % 1000,
                      i % 100000);
        const std::string stem = name;
        file.bind(1, stem + ".JPG").bind(2, id).bind(3, "raster");
        CV_TRY(run(file));
        if (i % 2 == 0) {
            file.bind(1, stem + ".CR3").bind(2, id).bind(3, "raw");
            CV_TRY(run(file));
        }
        if (i % 5 == 0) {
            file.bind(1, stem + ".xmp").bind(2, id).bind(3, "sidecar");
            CV_TRY(run(file));
        }
        const auto& cam = kCameras[pick(kCameras.size())];
        meta.bind(1, id).bind(2, cam.first).bind(3, cam.second).bind(4, kLenses[pick(kLenses.size())]);
        CV_TRY(run(meta));
        const size_t tags = 2 + pick(5);
        for (size_t t = 0; t < tags; ++t) {
            tag.bind(1, id).bind(2, kTags[pick(kTags.size())].first);
            CV_TRY(run(tag));
        }
        if (pick(10) < 3) {
            const size_t faces = 1 + pick(3);
            for (size_t f = 0; f < faces; ++f) {
                face.bind(1, id + "-face-" + std::to_string(f))
                    .bind(2, id)
                    .bind(3, "person-" + std::to_string(pick(kNames.size() * 8)));
                CV_TRY(run(face));
            }
        }
        if (pick(10) == 0) {
            std::string words;
            const size_t count = 3 + pick(10);
            for (size_t w = 0; w < count; ++w)
                words += (w ? " " : "") + kTextWords[pick(kTextWords.size())];
            text.bind(1, id).bind(2, words);
            CV_TRY(run(text));
        }
    }
    return ok();
}

// Drains the queue the way the indexer does; returns the number of photos re-indexed.
Result<size_t> drain(Database& db) {
    const TagWords words = tag_words();
    size_t done = 0;
    while (true) {
        CV_ASSIGN(const auto ids,
                  db.with_read([](Connection& c) { return SearchIndexRepository::dirty(c, kReindexBatch); }));
        if (ids.empty()) return done;
        CV_TRY(db.with_conn([&](Connection& c) {
            return transaction(c, [&]() -> Status {
                for (const auto& id : ids)
                    CV_TRY(SearchIndexRepository::reindex(c, id, words));
                return ok();
            });
        }));
        done += ids.size();
    }
}

struct Library {
    std::filesystem::path dir;
    std::shared_ptr<Database> db;

    Library() {
        log::set_filter("warn");
        dir = std::filesystem::temp_directory_path() / ("corvane-bench-search-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto opened = Database::open((dir / kCatalogueFileName).string());
        if (!opened) must(opened.error(), "open");
        db = std::move(opened).value();
        must(db->with_conn([](Connection& c) { return transaction(c, [&] { return insert_library(c); }); }),
             "insert library");
        auto indexed = drain(*db);
        if (!indexed) must(indexed.error(), "first index");
    }
    ~Library() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Library& library() {
    static Library lib;
    return lib;
}

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const size_t index =
        std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
    return samples[index];
}

const std::vector<std::string> kQueries = {
    "IMG_04242",                       // one photo by its file name
    "img_042",                         // a prefix of a hundred names
    "olena",                           // a person on a few thousand photos
    "зелений ліс",                     // two Ukrainian tag words, stemmed
    "canon beach",                     // a camera and a tag
    "Хрещатик вихід",                  // recognised text
    "portrait",                        // one tag: about a tenth of the library
    "jpg",                             // every photo: the limit of 5000 bites
    "NEAR( \"a\" OR b* ) AND -c ^d:",  // operators typed into the box: plain words, no hits
};

void BM_WordsSearch(benchmark::State& state) {
    auto& lib = library();
    const std::string& query = kQueries[static_cast<size_t>(state.range(0))];
    state.SetLabel(query);
    std::vector<double> micros;
    size_t hits = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = lib.db->with_read([&](Connection& c) {
            return SearchIndexRepository::search(c, query, std::nullopt, kSearchHitLimit);
        });
        const auto end = std::chrono::steady_clock::now();
        if (!result) {
            state.SkipWithError(result.error().details.value_or("search failed").c_str());
            return;
        }
        hits = result->size();
        benchmark::DoNotOptimize(result);
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
// A fixed count of runs per query, so that each p99 rests on the same number of samples.
BENCHMARK(BM_WordsSearch)
    ->DenseRange(0, static_cast<int>(kQueries.size()) - 1)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// The plain FTS5 ranking of the same words: the anchor the engine's searches are held beside.
Result<size_t> plain_fts5(Connection& c, const std::optional<std::string>& expression) {
    if (!expression) return size_t{0};
    CV_ASSIGN(auto stmt, c.prepare_cached("SELECT rowid, bm25(asset_search) FROM asset_search "
                                          "WHERE asset_search MATCH ?1 ORDER BY bm25(asset_search) "
                                          "LIMIT ?2"));
    stmt->bind(1, *expression).bind(2, kSearchHitLimit);
    size_t rows = 0;
    while (true) {
        CV_ASSIGN(const bool more, stmt->step());
        if (!more) return rows;
        ++rows;
    }
}

// The anchor of each words search: SQLite's own ranking of the same expression, stepped through to
// the same limit, with no asset ids and nothing about where the words matched.
void BM_PlainFts5Ranking(benchmark::State& state) {
    auto& lib = library();
    const std::string& query = kQueries[static_cast<size_t>(state.range(0))];
    state.SetLabel(query);
    const auto expression = match_query(query);
    std::vector<double> micros;
    size_t hits = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = lib.db->with_read([&](Connection& c) { return plain_fts5(c, expression); });
        const auto end = std::chrono::steady_clock::now();
        if (!result) {
            state.SkipWithError(result.error().details.value_or("query failed").c_str());
            return;
        }
        hits = *result;
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_PlainFts5Ranking)
    ->DenseRange(0, static_cast<int>(kQueries.size()) - 1)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// ---- A words search inside a folder -----------------------------------------------------------------

constexpr int kFolderLibraryPhotos = 20'000;
constexpr int kBigWedding = 5'000;
constexpr int kSmallWedding = 50;

Status insert_folder_library(Connection& conn) {
    CV_ASSIGN(auto asset,
              conn.prepare("INSERT INTO assets (id, created_at, imported_at) VALUES (?1, ?2, ?2)"));
    CV_ASSIGN(auto file,
              conn.prepare("INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, "
                           "modified_at) VALUES (?1, ?2, ?3, ?1, 1000, 1)"));
    CV_ASSIGN(auto meta,
              conn.prepare("INSERT INTO asset_metadata (asset_id, camera_make, camera_model, lens) "
                           "VALUES (?1, ?2, ?3, ?4)"));
    char name[128];
    for (int i = 0; i < kFolderLibraryPhotos; ++i) {
        const std::string id = "asset-" + std::to_string(i);
        asset.bind(1, id).bind(2, static_cast<int64_t>(i));
        CV_TRY(run(asset));
        if (i < kBigWedding) {
            std::snprintf(name, sizeof name, "/library/weddings/big/wedding_%05d", i);
        } else if (i < kBigWedding + kSmallWedding) {
            std::snprintf(name, sizeof name, "/library/weddings/small/wedding_%05d", i);
        } else {
            std::snprintf(name, sizeof name, "/library/%d/shoot-%03d/IMG_%05d", 2015 + i % 10,
                          (i / 400) % 1000, i);
        }
        const std::string stem = name;
        file.bind(1, stem + ".JPG").bind(2, id).bind(3, "raster");
        CV_TRY(run(file));
        if (i % 2 == 0) {
            file.bind(1, stem + ".CR3").bind(2, id).bind(3, "raw");
            CV_TRY(run(file));
        }
        const auto& cam = kCameras[static_cast<size_t>(i) % kCameras.size()];
        meta.bind(1, id).bind(2, cam.first).bind(3, cam.second).bind(4, kLenses[static_cast<size_t>(i) % 5]);
        CV_TRY(run(meta));
    }
    return ok();
}

struct FolderLibrary {
    std::filesystem::path dir;
    std::shared_ptr<Database> db;
    std::unique_ptr<corvane::ai::SearchEngine> engine;

    FolderLibrary() {
        log::set_filter("warn");
        dir = std::filesystem::temp_directory_path() /
              ("corvane-bench-folder-search-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto opened = Database::open((dir / kCatalogueFileName).string());
        if (!opened) must(opened.error(), "open");
        db = std::move(opened).value();
        must(db->with_conn(
                 [](Connection& c) { return transaction(c, [&] { return insert_folder_library(c); }); }),
             "insert library");
        auto indexed = drain(*db);
        if (!indexed) must(indexed.error(), "first index");
        // Words only: no model pack.
        engine = std::make_unique<corvane::ai::SearchEngine>(db, nullptr);
    }
    ~FolderLibrary() {
        engine.reset();
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

FolderLibrary& folder_library() {
    static FolderLibrary lib;
    return lib;
}

struct FolderQuery {
    std::string words;
    std::string folder;
    // The hits the folder holds, all of which the search must find.
    size_t hits;
};
const std::vector<FolderQuery> kFolderQueries = {
    // The word of 5,050 photos, 50 of them in the folder: the limit would keep the others.
    {"wedding", "/library/weddings/small", kSmallWedding},
    // The same word in the folder of the 5,000.
    {"wedding", "/library/weddings/big", kBigWedding},
    // A word of every other photo in one shoot folder of 40.
    {"img", "/library/2019/shoot-030", 40},
    // The same word in a year's folder of about 1,500.
    {"img", "/library/2019", 1495},
    // One photo by its name inside the whole library.
    {"IMG_12345", "/library", 1},
    // A camera on a sixth of the library, in the root folder holding all of it.
    {"canon", "/library", 3334},
};

void BM_FolderWordsSearch(benchmark::State& state) {
    auto& lib = folder_library();
    const auto& query = kFolderQueries[static_cast<size_t>(state.range(0))];
    state.SetLabel(query.words + " in " + query.folder);
    const auto expression = match_query(query.words);
    const std::filesystem::path folder(query.folder);
    std::vector<double> ours, anchor;
    size_t hits = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto result = lib.engine->lexical(query.words, folder);
        auto end = std::chrono::steady_clock::now();
        if (!result) {
            state.SkipWithError(result.error().details.value_or("search failed").c_str());
            return;
        }
        hits = result->size();
        ours.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        start = std::chrono::steady_clock::now();
        auto plain = lib.db->with_read([&](Connection& c) { return plain_fts5(c, expression); });
        end = std::chrono::steady_clock::now();
        if (!plain) {
            state.SkipWithError(plain.error().details.value_or("query failed").c_str());
            return;
        }
        anchor.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["missed"] = static_cast<double>(query.hits > hits ? query.hits - hits : 0);
    state.counters["p50_us"] = percentile(ours, 0.50);
    state.counters["p99_us"] = percentile(ours, 0.99);
    state.counters["fts5_p50_us"] = percentile(anchor, 0.50);
    state.counters["ours/fts5"] = percentile(ours, 0.50) / percentile(anchor, 0.50);
}
BENCHMARK(BM_FolderWordsSearch)
    ->DenseRange(0, static_cast<int>(kFolderQueries.size()) - 1)
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);

void BM_ReindexLibrary(benchmark::State& state) {
    auto& lib = library();
    size_t photos = 0;
    for (auto _ : state) {
        state.PauseTiming();
        must(lib.db->with_conn([](Connection& c) {
            return c.exec("INSERT OR IGNORE INTO asset_search_dirty (asset_id) SELECT id FROM assets");
        }),
             "queue every photo");
        state.ResumeTiming();
        auto done = drain(*lib.db);
        if (!done) {
            state.SkipWithError(done.error().details.value_or("reindex failed").c_str());
            return;
        }
        photos = *done;
    }
    state.counters["photos"] = static_cast<double>(photos);
    state.counters["photos_per_s"] = benchmark::Counter(
        static_cast<double>(photos) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReindexLibrary)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
