// The text tower's tokenizer: unigram language-model segmentation over the pack's vocabulary
// (SentencePiece style), with byte fallback, cut and padded to the model's fixed length.
// Read-only after loading, so any number of threads may encode at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvane/core/result.hpp"

namespace corvane::ai {

class UnigramTokenizer {
  public:
    static core::Result<UnigramTokenizer> from_file(const std::filesystem::path& path);
    static core::Result<UnigramTokenizer> from_text(std::string_view json_text);

    // Exactly seq_len() ids, always ending in eos (then padding when there is room).
    std::vector<uint32_t> encode(std::string_view text) const;
    // Lower-cased, punctuation dropped, white space single, then the character map applied.
    std::string normalize(std::string_view text) const;
    // The ids of one word that begins with U+2581.
    std::vector<uint32_t> viterbi(std::string_view word) const;

    uint64_t seq_len() const { return seq_len_; }
    uint32_t unk_id() const { return unk_id_; }
    uint32_t eos_id() const { return eos_id_; }
    uint32_t pad_id() const { return pad_id_; }

  private:
    std::unordered_map<std::string, uint32_t> piece_ids_;
    std::vector<double> scores_;
    std::array<std::optional<uint32_t>, 256> byte_pieces_{};
    std::unordered_set<uint32_t> punctuation_;
    std::unordered_map<std::string, std::string> charsmap_;
    size_t longest_piece_ = 1;
    size_t longest_key_ = 1;
    double unknown_score_ = 0.0;
    uint64_t seq_len_ = 0;
    uint32_t unk_id_ = 0;
    uint32_t eos_id_ = 0;
    uint32_t pad_id_ = 0;
};

}  // namespace corvane::ai
