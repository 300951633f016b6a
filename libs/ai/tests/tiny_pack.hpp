// A real model pack made by the test: tiny ONNX towers written by python3-onnx, a tokenizer and a
// manifest, so every test goes through the same load path as an installed pack.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::test {

struct TinyPackSpec {
    std::string model_id = "tiny-clip";
    int dim = 4;
    int seq_len = 64;
    int image_size = 16;
    // Known words and their vectors in the text tower; any other word embeds to zeros.
    std::map<std::string, std::vector<float>> words = {
        {"red", {1, -1, -1, 0}}, {"green", {-1, 1, -1, 0}}, {"blue", {-1, -1, 1, 0}}, {"warm", {0, 0, 0, 1}}};
    // Row c maps the mean of colour channel c (normalised to -1..1) to the embedding.
    std::vector<std::vector<float>> colour = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    std::string text_output = "embedding";
    std::string image_output = "embedding";
    std::optional<int> text_dim_out;  // a text tower that gives another length than "dim"
};

// Writes the pack into dir; false (with the reason printed) when python3-onnx cannot run.
bool make_tiny_pack(const std::filesystem::path& dir, const TinyPackSpec& spec = {});

// Rewrites members of the pack's manifest.
void patch_manifest(const std::filesystem::path& dir, const nlohmann::json& changes);

}  // namespace corvane::test
