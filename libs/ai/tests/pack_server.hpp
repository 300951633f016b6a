// Fixtures of the model-pack tests: those of the download tests (fetch_fixtures.hpp), and a whole
// served pack built from the tiny towers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/ai/pack_install.hpp"
#include "fetch_fixtures.hpp"

namespace corvane::test {

// The files of one offer as served, and the index naming them.
struct ServedPack {
    std::string model_id;
    std::map<std::string, std::string> files;  // name -> downloaded bytes, in index order below
    std::vector<std::string> order;
    uint64_t installed_size = 0;
    std::string min_app = "0.1.0";
    std::string min_os = "11";

    // Builds the five files from a tiny pack folder (the towers made by python3-onnx).
    static std::optional<ServedPack> from_tiny_pack(const std::filesystem::path& dir,
                                                    const std::string& model_id);
    nlohmann::json offer_json() const;
    nlohmann::json index_json() const;
};

}  // namespace corvane::test
