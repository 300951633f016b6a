/*
 * Turns text into a fixed-length row of token ids, using a vocabulary of scored pieces loaded from
 * JSON. Loading checks the special ids and the row length once, and the encoding steps rely on
 * those checks without repeating them. Encoding first normalizes the text, then puts a word mark
 * in place of each space, cuts at the marks, and splits each word into the pieces with the highest
 * total score. Stretches that no piece covers fall back to byte pieces or to the unknown id. The
 * encoding methods are const and change nothing in the loaded tables.
 */
#include "corvane/ai/unigram.hpp"

#include <glib.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "corvane/ai/model_pack.hpp"

namespace corvane::ai {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

// Code points of valid UTF-8 text; invalid input is made valid first so the walk never stalls.
std::vector<gunichar> code_points(std::string_view text) {
    std::vector<gunichar> out;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    for (const gchar* p = valid; *p; p = g_utf8_next_char(p))
        out.push_back(g_utf8_get_char(p));
    g_free(valid);
    return out;
}

void append_utf8(std::string& out, gunichar c) {
    // g_unichar_to_utf8 writes at most six bytes and no terminator, so the append goes by the
    // returned length.
    char buf[6];
    const int n = g_unichar_to_utf8(c, buf);
    out.append(buf, static_cast<size_t>(n));
}

std::string lower(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    // Full Unicode lower-case mapping: one character may become several.
    gchar* down = g_utf8_strdown(valid, -1);
    std::string out(down);
    g_free(down);
    g_free(valid);
    return out;
}

uint32_t take_id(const nlohmann::json& root, const char* key) {
    const auto& v = root.at(key);
    if (!v.is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
    const auto n = v.get<int64_t>();
    // An unsigned number beyond the int64 range turns negative in the conversion above, so the
    // test for n < 0 rejects it too.
    if (n < 0 || n > std::numeric_limits<uint32_t>::max())
        throw std::out_of_range(std::string("\"") + key + "\" does not fit in 32 bits");
    return static_cast<uint32_t>(n);
}

// "<0x41>" -> 0x41: every leading "<0x" and trailing ">" stripped, the rest read as a hexadecimal byte.
std::optional<uint8_t> byte_value(std::string_view text) {
    while (text.substr(0, 3) == "<0x")
        text.remove_prefix(3);
    while (!text.empty() && text.back() == '>')
        text.remove_suffix(1);
    // from_chars accepts no plus sign, so a single one is dropped first: "<0x+41>" still reads as
    // 0x41.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole remainder must be hexadecimal and fit in a byte: "<0x4G>" stops early at the G and
    // "<0x1FF>" gives 511, so both yield nothing.
    if (ec != std::errc() || end != text.data() + text.size() || value > 0xFF) return std::nullopt;
    return static_cast<uint8_t>(value);
}

}  // namespace

Result<UnigramTokenizer> UnigramTokenizer::from_file(const std::filesystem::path& path) {
    CV_ASSIGN(auto text, read_whole_file(path));
    return from_text(text);
}

// Parse errors, absent keys and wrong types all surface as exceptions inside the try block and
// leave as one AppError, so a half-filled tokenizer is never returned.
Result<UnigramTokenizer> UnigramTokenizer::from_text(std::string_view json_text) {
    UnigramTokenizer t;
    try {
        const auto root = nlohmann::json::parse(json_text.begin(), json_text.end());
        const auto& pieces = root.at("pieces");
        if (!pieces.is_array()) throw std::invalid_argument("\"pieces\" is not an array");
        t.unk_id_ = take_id(root, "unk_id");
        t.eos_id_ = take_id(root, "eos_id");
        t.pad_id_ = take_id(root, "pad_id");
        const double min_score = root.at("min_score").get<double>();
        const auto& seq = root.at("seq_len");
        if (!seq.is_number_unsigned()) throw std::invalid_argument("\"seq_len\" is not an unsigned integer");
        t.seq_len_ = seq.get<uint64_t>();
        const auto punctuation = root.at("punctuation").get<std::string>();
        const auto& charsmap = root.at("charsmap");
        if (!charsmap.is_object()) throw std::invalid_argument("\"charsmap\" is not an object");
        for (const auto& [key, value] : charsmap.items())
            t.charsmap_[key] = value.get<std::string>();

        // A piece's id is its position in the array. Its score is pushed even when its text
        // repeats an earlier one, which keeps scores_ indexable by id; the later duplicate then
        // wins the text lookup.
        uint32_t id = 0;
        for (const auto& piece : pieces) {
            if (!piece.is_array() || piece.size() != 3)
                throw std::invalid_argument("a piece is not an array of three elements");
            auto text = piece.at(0).get<std::string>();
            const double score = piece.at(1).get<double>();
            const auto kind = piece.at(2).get<std::string>();
            // A byte piece is entered here by value and, further down, by its literal text like
            // the others. One whose text does not parse gets only the second entry.
            if (kind == "byte")
                if (auto b = byte_value(text)) t.byte_pieces_[*b] = id;
            // Measured in bytes, as viterbi compares it with byte offsets, and taken before the
            // text is moved from on the next line.
            t.longest_piece_ = std::max(t.longest_piece_, text.size());
            t.piece_ids_[std::move(text)] = id;
            t.scores_.push_back(score);
            ++id;
        }
        for (const auto c : code_points(punctuation))
            t.punctuation_.insert(c);
        // Counted in code points, not bytes, because normalize tries its keys over an array of
        // code points.
        for (const auto& [key, value] : t.charsmap_)
            t.longest_key_ = std::max(t.longest_key_, static_cast<size_t>(g_utf8_strlen(key.c_str(), -1)));
        // An unknown character costs 10 more than the lowest score given by the file: with
        // min_score -15 it scores -25.
        t.unknown_score_ = min_score - 10.0;
    } catch (const std::exception& e) {
        return AppError::make(AppErrorCode::InternalError, std::string("Bad tokenizer file: ") + e.what());
    }
    const size_t n = t.scores_.size();
    // An empty vocabulary fails here as well, since no id is below zero. The lower limit on
    // seq_len_ keeps the subtraction in encode from wrapping round and leaves room for one id
    // before the end id.
    if (t.pad_id_ >= n || t.unk_id_ >= n || t.eos_id_ >= n || t.seq_len_ < 2)
        return AppError::make(AppErrorCode::InternalError, "Tokenizer file: special ids out of range");
    return t;
}

std::string UnigramTokenizer::normalize(std::string_view text) const {
    // 1-2: lower-case, drop punctuation, single spaces between the white-space separated parts.
    std::vector<gunichar> chars;
    // A space is written only once another kept character follows, so none ends up at either end.
    // Dropped punctuation leaves the flag alone: "a , b" becomes "a b", while "a,b" becomes "ab".
    bool pending_space = false;
    for (const auto c : code_points(lower(text))) {
        if (punctuation_.count(c)) continue;
        if (g_unichar_isspace(c)) {
            pending_space = !chars.empty();
            continue;
        }
        if (pending_space) chars.push_back(' ');
        pending_space = false;
        chars.push_back(c);
    }
    // 3: the character map, longest key first; mapped values are final.
    std::string mapped;
    if (charsmap_.empty()) {
        for (const auto c : chars)
            append_utf8(mapped, c);
    } else {
        size_t i = 0;
        while (i < chars.size()) {
            bool hit = false;
            // With keys "a" and "ab", the text "abc" takes the value of "ab" and goes on at "c".
            // Trying short keys first would make "ab" unreachable.
            for (size_t n = std::min(longest_key_, chars.size() - i); n >= 1; --n) {
                std::string key;
                for (size_t k = 0; k < n; ++k)
                    append_utf8(key, chars[i + k]);
                const auto found = charsmap_.find(key);
                if (found != charsmap_.end()) {
                    mapped += found->second;
                    i += n;
                    hit = true;
                    break;
                }
            }
            if (!hit) append_utf8(mapped, chars[i++]);
        }
    }
    // 4: no two spaces in a row, whatever the map produced.
    std::string out;
    out.reserve(mapped.size());
    for (const char c : mapped) {
        // Comparing single bytes is enough, as no byte of a multi-byte UTF-8 character equals a
        // space. A lone space that the map puts at either end stays.
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

// Finds the split of one word with the highest sum of scores. Node k holds the best way to cover
// the first k bytes: with "a" at -2, "b" at -3 and "ab" at -4, node 2 keeps "ab", because "a" and
// "b" together reach only -5.
std::vector<uint32_t> UnigramTokenizer::viterbi(std::string_view word) const {
    const size_t L = word.size();
    struct Node {
        bool set = false;
        double score = 0.0;
        uint32_t id = 0;
        size_t start = 0;
    };
    std::vector<Node> lattice(L + 1);
    for (auto& n : lattice)
        n.id = unk_id_;
    auto offer = [&](size_t end, size_t start, double score, uint32_t id) {
        Node& n = lattice[end];
        // The strict comparison keeps the earlier offer on a tie. Starts are visited from left to
        // right, so that is the one with the longer last piece.
        if (!n.set || n.score < score) n = Node{true, score, id, start};
    };
    auto char_len = [&](size_t p) {
        const auto* s = reinterpret_cast<const unsigned char*>(word.data() + p);
        const size_t n = s[0] < 0x80 ? 1 : s[0] < 0xE0 ? 2 : s[0] < 0xF0 ? 3 : 4;
        return std::min(n, L - p);
    };
    // Going left to right makes the node at p final before anything is built on it.
    for (size_t p = 0; p < L; p += char_len(p)) {
        const size_t w = char_len(p);
        bool single = false;
        for (size_t e = p + w; e <= L && e - p <= longest_piece_; e += char_len(e)) {
            const auto found = piece_ids_.find(std::string(word.substr(p, e - p)));
            if (found != piece_ids_.end()) {
                offer(e, p, lattice[p].score + scores_[found->second], found->second);
                if (e == p + w) single = true;
            }
            // Stepping on from the end would read a byte past the word, and the step of zero would
            // never leave the loop.
            if (e == L) break;
        }
        // Without a piece for this single character, the unknown offer makes sure the next
        // boundary is reached, so the walk back always finds a complete path.
        if (!single) offer(p + w, p, lattice[p].score + unknown_score_, unk_id_);
    }
    struct Span {
        size_t start;
        uint32_t id;
        size_t end;
    };
    std::vector<Span> spans;  // collected back to front
    // Each node's start lies before its end, so following the starts back from the last byte
    // reaches zero. An empty word gives no spans.
    for (size_t end = L; end > 0;) {
        const Node& n = lattice[end];
        if (n.id == unk_id_ && !spans.empty() && spans.back().id == unk_id_) {
            spans.back().start = n.start;  // adjacent unknowns become one span
        } else {
            spans.push_back(Span{n.start, n.id, end});
        }
        end = n.start;
    }
    std::vector<uint32_t> ids;
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->id != unk_id_) {
            ids.push_back(it->id);
            continue;
        }
        std::vector<uint32_t> bytes;
        bool all = true;
        // The fallback is all or nothing over the merged span: if one of its bytes has no byte
        // piece, the bytes gathered so far are discarded and the span becomes a single unknown id.
        for (size_t i = it->start; i < it->end && all; ++i) {
            const auto& b = byte_pieces_[static_cast<unsigned char>(word[i])];
            if (b)
                bytes.push_back(*b);
            else
                all = false;
        }
        if (all)
            ids.insert(ids.end(), bytes.begin(), bytes.end());
        else
            ids.push_back(unk_id_);
    }
    return ids;
}

std::vector<uint32_t> UnigramTokenizer::encode(std::string_view text) const {
    std::vector<uint32_t> ids;
    const std::string normal = normalize(text);
    if (!normal.empty()) {
        std::string marked;
        for (const char c : normal) {
            if (c == ' ')
                marked += kWordMark;
            else
                marked.push_back(c);
        }
        // The first word needs a mark like the others, so "cat dog" is split as two marked words.
        // If the map left a leading space, the mark is already there and is not doubled.
        if (marked.compare(0, kWordMark.size(), kWordMark) != 0) marked.insert(0, kWordMark);
        size_t start = 0;
        while (start < marked.size()) {
            // The search begins after the word's own mark; otherwise it would find that same mark
            // and the loop would not advance.
            size_t next = marked.find(kWordMark, start + kWordMark.size());
            if (next == std::string::npos) next = marked.size();
            const auto word = viterbi(std::string_view(marked).substr(start, next - start));
            ids.insert(ids.end(), word.begin(), word.end());
            start = next;
        }
    }
    // One place is kept for the end id, so the result has exactly seq_len_ ids. With a length of
    // 8, ten ids are cut to seven plus the end id, three are followed by the end id and four pads,
    // and empty text gives the end id and seven pads.
    if (ids.size() > seq_len_ - 1) ids.resize(seq_len_ - 1);
    ids.push_back(eos_id_);
    while (ids.size() < seq_len_)
        ids.push_back(pad_id_);
    return ids;
}

}  // namespace corvane::ai
