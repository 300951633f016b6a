/*
 * Runs ONNX models on the CPU through ONNX Runtime. One engine environment is created on first use
 * and shared by the sessions, so both loaders ask for its status before they touch it. Loading
 * turns model bytes into a session held by OnnxModel; the prediction methods then wrap the
 * caller's numbers in a tensor, run the session and copy the results into plain vectors. The id
 * and pixel paths meet in run_one, which insists on a single named output of an exact length.
 * Exceptions of the runtime come back as AppError values.
 */
#include "corvane/ai/onnx.hpp"

#include <mutex>
#include <optional>

#include <onnxruntime_cxx_api.h>

#include "corvane/ai/model_pack.hpp"

namespace corvane::ai {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

// The one output that run_one asks for; a model that lacks an output of this name is refused there
// before it runs.
constexpr const char* kOutputName = "embedding";

// Once the flag has fired, exactly one of env and failure is set, and neither changes again.
struct EngineSlot {
    std::once_flag once;
    std::optional<Ort::Env> env;
    std::optional<AppError> failure;
};

// The lambda runs once however many threads arrive, and the others wait for it. It catches the
// exception itself because call_once would otherwise leave the flag unset and try again on the
// next call; this way a failed start is kept and reported to later callers too.
EngineSlot& engine_slot() {
    static EngineSlot slot;
    std::call_once(slot.once, [] {
        try {
            // The engine's own worker pools stay off: each session says how many threads it uses.
            slot.env.emplace(ORT_LOGGING_LEVEL_WARNING, "corvane");
        } catch (const std::exception& e) {
            slot.failure =
                AppError::make(AppErrorCode::InternalError, std::string("ONNX Runtime: ") + e.what());
        }
    });
    return slot;
}

}  // namespace

// Success here means engine_slot().env holds a value, which is what lets the loaders dereference
// it unchecked. The first call also creates the environment.
core::Status onnx_engine_status() {
    auto& slot = engine_slot();
    if (slot.failure) return *slot.failure;
    return {};
}

// The session starts out null and is assigned once the model has loaded. The memory description
// tells the runtime that input tensors lie in ordinary CPU memory.
struct OnnxModel::Impl {
    Ort::Session session{nullptr};
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

OnnxModel::OnnxModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
OnnxModel::~OnnxModel() = default;

Result<std::unique_ptr<OnnxModel>> OnnxModel::load(const std::filesystem::path& file, OnnxOptions options) {
    // Has to come before the session is built: with a failed engine, env is empty and must not be
    // dereferenced.
    CV_TRY(onnx_engine_status());
    CV_ASSIGN(auto bytes, read_whole_file(file));
    try {
        Ort::SessionOptions so;
        // Zero would let the runtime pick its own thread count, so zero and negative values become
        // one thread.
        so.SetIntraOpNumThreads(std::max(1, options.intra_op_threads));
        so.SetInterOpNumThreads(1);
        // Graph nodes run one after another, so threads only share the work inside a node and one
        // inter-op thread is enough.
        so.SetExecutionMode(ORT_SEQUENTIAL);
        so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        auto impl = std::make_unique<Impl>();
        impl->session = Ort::Session(*engine_slot().env, bytes.data(), bytes.size(), so);
        return std::unique_ptr<OnnxModel>(new OnnxModel(std::move(impl)));
    } catch (const Ort::Exception& e) {
        return AppError::make(AppErrorCode::InternalError, std::string("ONNX Runtime: load: ") + e.what());
    }
}

// Does the same as load for a model already in memory. The name goes straight in front of "load: "
// in an error, so it must bring its own separator: "text: " gives "text: load: ...".
Result<std::unique_ptr<OnnxModel>> OnnxModel::load_bytes(std::span<const uint8_t> bytes, OnnxOptions options,
                                                         const std::string& name) {
    CV_TRY(onnx_engine_status());
    try {
        // These settings repeat those in load; change both together, or a model behaves
        // differently depending on how it was loaded.
        Ort::SessionOptions so;
        so.SetIntraOpNumThreads(std::max(1, options.intra_op_threads));
        so.SetInterOpNumThreads(1);
        so.SetExecutionMode(ORT_SEQUENTIAL);
        so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        auto impl = std::make_unique<Impl>();
        impl->session = Ort::Session(*engine_slot().env, bytes.data(), bytes.size(), so);
        return std::unique_ptr<OnnxModel>(new OnnxModel(std::move(impl)));
    } catch (const Ort::Exception& e) {
        return AppError::make(AppErrorCode::InternalError, name + "load: " + e.what());
    }
}

// Runs one float input and returns the named outputs in the order asked for, flattened, without
// their shapes. A single output of another type fails the whole call.
Result<std::vector<std::vector<float>>> OnnxModel::run_floats(const std::string& input,
                                                              std::span<const float> values,
                                                              std::span<const int64_t> shape,
                                                              const std::vector<std::string>& outputs,
                                                              const std::string& prefix) const {
    // The shape {1, 3, 2, 2} needs 12 values. A zero or negative dimension makes the count 0, so
    // only an empty span matches it, while an empty shape is a scalar and needs one value.
    size_t count = 1;
    for (const int64_t d : shape)
        count *= d > 0 ? static_cast<size_t>(d) : 0;
    if (count != values.size())
        return AppError::make(AppErrorCode::InvalidInput, prefix + "input tensor of the wrong size");
    try {
        // The tensor points at the caller's values and copies nothing, so they must stay alive
        // until Run returns. The cast is there because the API takes a mutable pointer even for an
        // input.
        auto tensor = Ort::Value::CreateTensor<float>(impl_->memory, const_cast<float*>(values.data()),
                                                      values.size(), shape.data(), shape.size());
        std::vector<const char*> out_names;
        out_names.reserve(outputs.size());
        // These pointers belong to the strings in outputs, which stay untouched until the run is
        // over.
        for (const auto& name : outputs)
            out_names.push_back(name.c_str());
        const char* in_names[] = {input.c_str()};
        auto results = impl_->session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names.data(),
                                          out_names.size());
        std::vector<std::vector<float>> answer;
        answer.reserve(results.size());
        for (size_t i = 0; i < results.size(); ++i) {
            auto& out = results[i];
            // The tensor test comes first because the element type is only asked of a tensor. The
            // results follow the order of the requested names, so outputs[i] names the culprit.
            if (!out.IsTensor() ||
                out.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                return AppError::make(AppErrorCode::InternalError, prefix + outputs[i] + " is not float32");
            const float* data = out.GetTensorData<float>();
            // Copied out because the runtime's buffers are freed together with results.
            answer.emplace_back(data, data + out.GetTensorTypeAndShapeInfo().GetElementCount());
        }
        return answer;
    } catch (const Ort::Exception& e) {
        return AppError::make(AppErrorCode::InternalError, prefix + "predict: " + e.what());
    }
}

// Takes the output names from the session itself, for callers that don't know them, and returns
// each output with its shape.
Result<std::vector<OnnxModel::FloatTensor>> OnnxModel::run_all(const std::string& input,
                                                               std::span<const float> data,
                                                               std::span<const int64_t> shape,
                                                               const std::string& prefix) {
    try {
        auto tensor = Ort::Value::CreateTensor<float>(impl_->memory, const_cast<float*>(data.data()),
                                                      data.size(), shape.data(), shape.size());
        Ort::AllocatorWithDefaultOptions allocator;
        // Owns the name strings while names holds bare pointers to them. When this vector grows,
        // only the owning pointers move, so the addresses already stored remain valid.
        std::vector<Ort::AllocatedStringPtr> owned;
        std::vector<const char*> names;
        for (size_t i = 0; i < impl_->session.GetOutputCount(); ++i) {
            owned.push_back(impl_->session.GetOutputNameAllocated(i, allocator));
            names.push_back(owned.back().get());
        }
        const char* in_names[] = {input.c_str()};
        auto outputs =
            impl_->session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, names.data(), names.size());
        std::vector<FloatTensor> out;
        out.reserve(outputs.size());
        for (auto& value : outputs) {
            if (!value.IsTensor())
                return AppError::make(AppErrorCode::InternalError, prefix + "output is no tensor");
            const auto info = value.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                return AppError::make(AppErrorCode::InternalError, prefix + "output is not float32");
            const float* values = value.GetTensorData<float>();
            out.push_back({std::vector<float>(values, values + info.GetElementCount()), info.GetShape()});
        }
        return out;
    } catch (const Ort::Exception& e) {
        return AppError::make(AppErrorCode::InternalError, prefix + e.what());
    }
}

namespace {

// Shared end of predict_ids and predict_pixels: the caller builds the tensor, and this checks the
// model's output before copying it. It returns exactly expected values or an error.
Result<std::vector<float>> run_one(Ort::Session& session, const std::string& input, Ort::Value& tensor,
                                   size_t expected, const std::string& prefix) {
    try {
        bool has_output = false;
        Ort::AllocatorWithDefaultOptions allocator;
        // The string_view makes this a comparison of text, not of addresses. The allocated name
        // lives until the end of the condition, long enough for it.
        for (size_t i = 0; i < session.GetOutputCount(); ++i)
            if (session.GetOutputNameAllocated(i, allocator).get() == std::string_view(kOutputName))
                has_output = true;
        if (!has_output) return AppError::make(AppErrorCode::InternalError, prefix + "no embedding output");
        const char* in_names[] = {input.c_str()};
        const char* out_names[] = {kOutputName};
        auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
        auto& out = outputs.at(0);
        if (!out.IsTensor())
            return AppError::make(AppErrorCode::InternalError, prefix + "no embedding output");
        const auto info = out.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            return AppError::make(AppErrorCode::InternalError, prefix + "embedding is not float32");
        const size_t count = info.GetElementCount();
        // Too long and too short get different messages. With 512 expected, 768 values are
        // reported as longer than the buffer, and 256 as "256 values, expected 512".
        if (count > expected)
            return AppError::make(AppErrorCode::InternalError, prefix + "embedding longer than the buffer");
        if (count != expected)
            return AppError::make(
                AppErrorCode::InternalError,
                prefix + std::to_string(count) + " values, expected " + std::to_string(expected));
        const float* data = out.GetTensorData<float>();
        return std::vector<float>(data, data + count);
    } catch (const Ort::Exception& e) {
        return AppError::make(AppErrorCode::InternalError, prefix + "predict: " + e.what());
    }
}

}  // namespace

// Passes the ids as a batch of one, so 7 ids get the shape {1, 7}. They go in as 32-bit integers,
// and the model's input must be of that type.
Result<std::vector<float>> OnnxModel::predict_ids(const std::string& input, std::span<const int32_t> ids,
                                                  size_t expected, const std::string& prefix) {
    try {
        const int64_t shape[] = {1, static_cast<int64_t>(ids.size())};
        auto tensor = Ort::Value::CreateTensor<int32_t>(impl_->memory, const_cast<int32_t*>(ids.data()),
                                                        ids.size(), shape, 2);
        // The tensor borrows ids, and both outlive this call. run_one handles the runtime's
        // exceptions itself, so the "input: " text below marks a failure to build the tensor.
        return run_one(impl_->session, input, tensor, expected, prefix);
    } catch (const Ort::Exception& e) {
        return AppError::make(AppErrorCode::InternalError, prefix + "input: " + e.what());
    }
}

// Expects the three channels one after another, not interleaved, for a square picture of size by
// size. A size of 224 takes 3 * 224 * 224 = 150528 floats.
Result<std::vector<float>> OnnxModel::predict_pixels(const std::string& input, std::span<const float> pixels,
                                                     uint32_t size, size_t expected,
                                                     const std::string& prefix) {
    // The cast comes first so that the product is computed in size_t; in 32 bits a size of 65536
    // squared would wrap to 0.
    if (pixels.size() != static_cast<size_t>(size) * size * 3)
        return AppError::make(AppErrorCode::InvalidInput, "Pixel tensor of the wrong size");
    try {
        const int64_t shape[] = {1, 3, size, size};
        auto tensor = Ort::Value::CreateTensor<float>(impl_->memory, const_cast<float*>(pixels.data()),
                                                      pixels.size(), shape, 4);
        return run_one(impl_->session, input, tensor, expected, prefix);
    } catch (const Ort::Exception& e) {
        return AppError::make(AppErrorCode::InternalError, prefix + "input: " + e.what());
    }
}

}  // namespace corvane::ai
