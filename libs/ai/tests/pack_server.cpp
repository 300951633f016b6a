/*
 * Builds a pack on disk, compresses its parts into the bytes a server would hand out, and
 * describes those bytes as JSON. The offer is computed from the stored bytes at each call, so
 * changing them beforehand changes its hashes and download size, but not the installed size.
 */
#include "pack_server.hpp"

#include "corvane/ai/model_pack.hpp"
#include "tiny_pack.hpp"

namespace corvane::test {

std::optional<ServedPack> ServedPack::from_tiny_pack(const std::filesystem::path& dir,
                                                     const std::string& model_id) {
    TinyPackSpec spec;
    spec.model_id = model_id;
    if (!make_tiny_pack(dir, spec)) return std::nullopt;
    auto pack = ai::ModelPack::open(dir);
    if (!pack) return std::nullopt;
    ServedPack served;
    served.model_id = model_id;
    const auto work = dir / ".served";
    std::filesystem::create_directories(work);
    uint64_t installed = 0;
    for (const char* role : {"image", "text"}) {
        // The tar entry keeps the manifest's relative path, so unpacking at a pack's root puts the
        // file where the manifest expects it.
        const auto& rel = pack->manifest().files.at(role).path;
        const std::string content = read_file(dir / rel);
        // Counts unpacked bytes: a 1000-byte file compressed to 400 adds 1000 here and 400 to the
        // offer's download_size.
        installed += content.size();
        write_tar_gz(work / role, {{rel, TarEntry::Type::File, content, {}}});
        served.files[role] = read_file(work / role);
    }
    const std::string tokenizer = read_file(pack->file("tokenizer"));
    installed += tokenizer.size();
    write_gz(work / "tokenizer", tokenizer);
    served.files["tokenizer"] = read_file(work / "tokenizer");
    served.files["manifest"] = read_file(dir / "manifest.json");
    served.files["notice"] = "Tiny towers for tests.\n";
    // These two are served uncompressed, so they add the same to both sizes.
    installed += served.files["manifest"].size() + served.files["notice"].size();
    served.order = {"manifest", "image", "text", "tokenizer", "notice"};
    served.installed_size = installed;
    return served;
}

nlohmann::json ServedPack::offer_json() const {
    nlohmann::json list = nlohmann::json::array();
    uint64_t download = 0;
    // Follows order because the map would iterate alphabetically; a name absent from files makes
    // at() throw.
    for (const auto& name : order) {
        const auto& bytes = files.at(name);
        download += bytes.size();
        list.push_back({{"name", name},
                        {"url", "files/" + model_id + "/" + name},
                        {"sha256", sha256_hex(bytes)},
                        {"size", bytes.size()}});
    }
    return {{"model_id", model_id},
            {"min_app", min_app},
            {"min_macos", min_os},
            {"download_size", download},
            {"installed_size", installed_size},
            {"files", list}};
}

nlohmann::json ServedPack::index_json() const {
    return {{"format", 1}, {"packs", {offer_json()}}};
}

}  // namespace corvane::test
