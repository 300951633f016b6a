// The one inference engine: ONNX Runtime behind a small wrapper, so that no other source sees its
// headers or its exceptions. One engine environment per process; every model is a session built
// from the model file's bytes with an explicit number of threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvane/core/result.hpp"

namespace corvane::ai {

// Starts the engine on first use (then reuses it); the error says why it cannot run here.
core::Status onnx_engine_status();

struct OnnxOptions {
    // Threads one prediction may use; 1 for workers that run side by side.
    int intra_op_threads = 1;
};

// One loaded model. Not thread-safe by itself: a tower serialises its calls.
class OnnxModel {
  public:
    static core::Result<std::unique_ptr<OnnxModel>> load(const std::filesystem::path& file,
                                                         OnnxOptions options);
    // A model compiled into the program. `name` opens every error text ("ONNX face detector: ").
    static core::Result<std::unique_ptr<OnnxModel>> load_bytes(std::span<const uint8_t> bytes,
                                                               OnnxOptions options, const std::string& name);
    ~OnnxModel();
    OnnxModel(const OnnxModel&) = delete;
    OnnxModel& operator=(const OnnxModel&) = delete;

    // Runs the model on int32 ids of shape [1, n] and gives the output "embedding", which must hold
    // exactly `expected` values. `prefix` opens every error text ("ONNX text tower: ").
    core::Result<std::vector<float>> predict_ids(const std::string& input, std::span<const int32_t> ids,
                                                 size_t expected, const std::string& prefix);
    // float32 pixels of shape [1, 3, size, size], channel-major.
    core::Result<std::vector<float>> predict_pixels(const std::string& input, std::span<const float> pixels,
                                                    uint32_t size, size_t expected,
                                                    const std::string& prefix);

    // Runs the model on one float32 input of the given shape and gives the named float32 outputs, in
    // the order asked. Unlike the predict calls, safe to call from several threads at once.
    core::Result<std::vector<std::vector<float>>> run_floats(const std::string& input,
                                                             std::span<const float> values,
                                                             std::span<const int64_t> shape,
                                                             const std::vector<std::string>& outputs,
                                                             const std::string& prefix) const;
    // Runs the model on one float32 input of the given shape and gives every output, in the
    // model's order, as float32 values with their shapes. Safe to call from several threads at once
    // (the engine's runs keep their own state). `prefix` opens every error text.
    struct FloatTensor {
        std::vector<float> values;
        std::vector<int64_t> shape;
    };
    core::Result<std::vector<FloatTensor>> run_all(const std::string& input, std::span<const float> data,
                                                   std::span<const int64_t> shape, const std::string& prefix);

    struct Impl;

  private:
    explicit OnnxModel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::ai
