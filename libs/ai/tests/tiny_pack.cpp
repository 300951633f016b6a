/*
 * Passes the spec as one JSON argument to a Python script that builds the pack in dir, and merges
 * changes into the manifest.json there, so building comes before patching.
 */
#include "tiny_pack.hpp"

#include <fstream>
#include <iostream>

#include "run_program.hpp"

namespace corvane::test {

bool make_tiny_pack(const std::filesystem::path& dir, const TinyPackSpec& spec) {
    nlohmann::json j;
    j["model_id"] = spec.model_id;
    j["dim"] = spec.dim;
    j["seq_len"] = spec.seq_len;
    j["image_size"] = spec.image_size;
    j["words"] = spec.words;
    j["colour"] = spec.colour;
    j["text_output"] = spec.text_output;
    j["image_output"] = spec.image_output;
    if (spec.text_dim_out) j["text_dim_out"] = *spec.text_dim_out;
    const auto out = run_program({CORVANE_PYTHON, CORVANE_TINY_TOWERS_SCRIPT, dir.string(), j.dump()});
    if (!out) std::cerr << "could not build the tiny towers with " << CORVANE_PYTHON << " (python3-onnx)\n";
    return out.has_value();
}

void patch_manifest(const std::filesystem::path& dir, const nlohmann::json& changes) {
    nlohmann::json m;
    {
        // The inner scope closes this stream before the same path is truncated for writing.
        std::ifstream in(dir / "manifest.json");
        in >> m;
    }
    // A null in changes deletes that member; arrays are replaced whole.
    m.merge_patch(changes);
    std::ofstream(dir / "manifest.json") << m.dump();
}

}  // namespace corvane::test
