// The JSON forms of faces and people as the commands and the "faces:progress" event send them.
#pragma once

#include <nlohmann/json.hpp>

#include "corvane/ai/face_scan.hpp"
#include "corvane/core/faces.hpp"

namespace corvane::desktop {

// The shortest decimal that reads back as the same single-precision value; null when not finite.
nlohmann::ordered_json f32_json(float value);
nlohmann::ordered_json face_box_json(const core::faces::FaceBox& face);
nlohmann::ordered_json person_json(const core::faces::PersonSummary& person);
nlohmann::ordered_json scan_status_json(const core::faces::FaceScanStatus& status);
nlohmann::ordered_json scan_progress_json(const ai::face_scan::FaceScanProgress& progress);

}  // namespace corvane::desktop
