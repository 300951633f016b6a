// The verified copy of one file: the destination either exists whole, synced and with the
// source's modification time, or not at all. Every copy of a photo file goes through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "corvane/core/result.hpp"

namespace corvane::core::file_ops {

struct CopyResult {
    // XXH3-64 (seed 0) of exactly the bytes written, 16 lower-case hexadecimal digits: the same
    // form as the catalogue's content hash.
    std::string hash;
    uint64_t size = 0;

    bool operator==(const CopyResult&) const = default;
};

// What the final rename does with a file already at the destination. Callers that picked a free
// name use Refuse, so a file that appeared there meanwhile is never replaced.
enum class ExistingDestination { Replace, Refuse };

// Asked before the first block and after every block; true stops the copy.
using CancelCheck = std::function<bool()>;

inline constexpr size_t kCopyBufferSize = 1 << 20;

// The temporary name beside the destination: ".{name}.{uuid}.tmp". Hidden from the folder
// listing; start-up recovery removes the ones a crash left behind.
std::filesystem::path temporary_path_for(const std::filesystem::path& destination);

// Copies through a hidden temporary file, hashing while writing; the temporary file is gone after
// any failure. With Refuse a taken destination fails IO_ERROR "Destination already exists: {}".
Result<CopyResult> safe_stream_copy(const std::filesystem::path& source,
                                    const std::filesystem::path& destination, const CancelCheck& cancelled,
                                    ExistingDestination existing = ExistingDestination::Replace);

// The error a rename that must not replace gives for a taken name.
AppError destination_exists(const std::filesystem::path& destination);

}  // namespace corvane::core::file_ops
