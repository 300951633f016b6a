/*
 * Derives values for display from an asset's files and metadata, and reads a colour label from
 * JSON. Blank metadata counts as absent throughout, so the label builders return nothing rather
 * than empty text.
 */
#include "corvane/core/model/asset.hpp"

#include <nlohmann/json.hpp>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::model {

namespace {

std::optional<uint32_t> first_existing_orientation(const std::vector<AssetFile>& files, FileRole role,
                                                   const std::function<bool(const std::string&)>& exists) {
    for (const auto& file : files) {
        if (file.file_role == role && exists(file.file_path)) {
            // An orientation of 0 is reported as 1, so the result is never 0.
            return file.orientation == 0 ? 1 : file.orientation;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> present(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const auto trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string_view first_word(std::string_view text) {
    const auto decoded = text::decode_utf8(text);
    size_t bytes = 0;
    // Bytes are counted by encoding each character again, so the cut falls between characters even
    // before a multi-byte space. The limit below covers a re-encoding that is longer than the
    // input.
    for (char32_t cp : decoded) {
        if (text::is_space(cp)) break;
        std::string encoded;
        text::append_utf8(encoded, cp);
        bytes += encoded.size();
    }
    return text.substr(0, std::min(bytes, text.size()));
}

}  // namespace

// The pointer goes into the files vector and is valid only while that stays unchanged; null means
// no file has the role.
const AssetFile* AssetWithFiles::first_file(FileRole role) const {
    for (const auto& file : files) {
        if (file.file_role == role) return &file;
    }
    return nullptr;
}

uint32_t AssetWithFiles::preview_version() const {
    return preview_version([](const std::string& path) { return file_ops::path_exists(path); });
}

uint32_t AssetWithFiles::preview_version(const std::function<bool(const std::string&)>& exists) const {
    // Raster files come before raw ones: with orientation 6 on the raster and 1 on the raw, the
    // answer is 6. If no raster exists on disk, the raw decides.
    if (auto v = first_existing_orientation(files, FileRole::Raster, exists)) return *v;
    if (auto v = first_existing_orientation(files, FileRole::Raw, exists)) return *v;
    return 1;
}

std::optional<std::string> AssetMetadata::camera_label() const {
    const auto make = present(camera_make);
    const auto model = present(camera_model);
    if (!make && !model) return std::nullopt;
    if (!make) return std::string(*model);
    if (!model) return std::string(*make);
    const auto word = text::to_lower(first_word(*make));
    const auto lowered_model = text::to_lower(*model);
    // Avoids naming the make twice: "Acme Optics" with "ACME X1" gives "ACME X1", while "Acme"
    // with "X1" gives "Acme X1". Only the first word of the make is compared, ignoring case.
    if (lowered_model.starts_with(word)) return std::string(*model);
    return std::string(*make) + " " + std::string(*model);
}

std::optional<std::string> AssetMetadata::exposure_label() const {
    std::vector<std::string> parts;
    // Skips absent and blank parts, so no separator is left hanging: "1/250", "f/2.8" and 400
    // without a focal length give "1/250 · f/2.8 · ISO 400".
    auto keep = [&](const std::optional<std::string>& part) {
        if (part && !text::trim(*part).empty()) parts.push_back(*part);
    };
    keep(shutter_speed);
    keep(aperture);
    if (iso) parts.push_back("ISO " + std::to_string(*iso));
    keep(focal_length);
    if (parts.empty()) return std::nullopt;
    std::string label = parts.front();
    for (size_t i = 1; i < parts.size(); ++i)
        label.append(" \u00B7 ").append(parts[i]);
    return label;
}

Result<ColorLabel> color_label_from_json(const nlohmann::json& value) {
    static constexpr std::string_view kExpected =
        "expected one of `none`, `red`, `yellow`, `green`, `blue`, `purple`";
    auto from_text = [](const std::string& word) -> Result<ColorLabel> {
        if (auto label = from_word<ColorLabel>(word)) return *label;
        return AppError::make(AppErrorCode::InvalidInput,
                              "unknown variant `" + word + "`, " + std::string(kExpected));
    };
    if (value.is_string()) return from_text(value.get<std::string>());
    // Besides plain "red", the form {"red": null} is accepted, and its key passes the same word
    // check. An object with more keys or another value is a type error.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        return from_text(value.begin().key());
    }
    return AppError::make(AppErrorCode::InvalidInput, std::string("invalid type: ") + value.type_name() +
                                                          ", expected a colour label word");
}

}  // namespace corvane::core::model
