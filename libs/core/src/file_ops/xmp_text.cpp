#include "corvane/core/file_ops/xmp_text.hpp"

#include "corvane/core/file_ops/xmp_marks.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "corvane/core/hash.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::file_ops::xmp {

namespace {

const std::string kTiffDeclaration = std::string(" xmlns:tiff=\"") + std::string(kTiffNamespace) + "\"";

// The separators XML allows between attributes.
bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

AppError failure(std::string message) {
    return AppError::make(AppErrorCode::IoError, std::move(message));
}

// The parser takes a page of some 32 KiB for a document's nodes and gives it back with the
// document. The program's threads share one malloc arena (see share_one_malloc_arena), so each
// parse and each release waited on its lock while the finish's threads parsed their packets; a
// thread now keeps the last page it gave back for its next document. Each block carries its size
// before it, as the parser's release does not say it.
constexpr size_t kBlockHead = alignof(std::max_align_t);
constexpr size_t kKeptPage = size_t{64} << 10;

struct SparePage {
    void* block = nullptr;
    size_t size = 0;
    ~SparePage() { std::free(block); }
};
thread_local SparePage spare_page;

void* parser_allocate(size_t size) {
    auto& spare = spare_page;
    if (spare.block && size <= spare.size && spare.size - size < size) {
        void* block = std::exchange(spare.block, nullptr);
        return static_cast<char*>(block) + kBlockHead;
    }
    auto* block = static_cast<char*>(std::malloc(kBlockHead + size));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kBlockHead;
}

void parser_deallocate(void* p) {
    if (!p) return;
    char* block = static_cast<char*>(p) - kBlockHead;
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    auto& spare = spare_page;
    if (size <= kKeptPage && (!spare.block || spare.size < size)) {
        std::free(spare.block);
        spare.block = block;
        spare.size = size;
        return;
    }
    std::free(block);
}

// Set before main, ahead of any document: a block the parser took from malloc itself would be
// given back here without its size.
[[maybe_unused]] const bool kParserPagesKept = [] {
    pugi::set_memory_management_functions(parser_allocate, parser_deallocate);
    return true;
}();

// The text parsed in place: every name and value the parser gives points into a copy of the text
// at the byte where it stands, so a value found by namespace is also found by position, and a
// change touches exactly the bytes it means to.
class Markup {
  public:
    explicit Markup(std::string_view text) : buffer_(text) {
        result_ = doc_.load_buffer_inplace(buffer_.data(), buffer_.size(), pugi::parse_default,
                                           pugi::encoding_utf8);
    }
    Markup(const Markup&) = delete;
    Markup& operator=(const Markup&) = delete;

    bool parsed() const { return static_cast<bool>(result_); }
    std::string problem() const {
        return std::string("The sidecar is not well-formed XML (") + result_.description() + " at byte " +
               std::to_string(result_.offset) + ")";
    }
    const pugi::xml_document& doc() const { return doc_; }
    // Where a name or value the parser gave stands in the text; none for one it made up.
    std::optional<size_t> at(const char* p) const {
        const char* first = buffer_.data();
        if (p < first || p > first + buffer_.size()) return std::nullopt;
        return static_cast<size_t>(p - first);
    }

  private:
    std::string buffer_;
    pugi::xml_document doc_;
    pugi::xml_parse_result result_;
};

std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) return {std::string_view(), name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

// The namespaces in force while the elements are walked in document order. A declaration is pushed
// when its element is entered and popped when it is left, so a lookup costs the same at any depth:
// looking through every ancestor instead made a sidecar of 30,000 nested elements take 40 seconds.
class Scopes {
  public:
    explicit Scopes(std::string_view tracked = kTiffNamespace) : tracked_(tracked) {}
    void enter(const pugi::xml_node& element) {
        const size_t first = declared_.size();
        opened_.push_back(first);
        for (const auto a : element.attributes()) {
            const std::string_view name = a.name();
            std::string_view prefix;
            if (name == "xmlns") {
                prefix = std::string_view();
            } else if (name.size() > 6 && name.substr(0, 6) == "xmlns:") {
                prefix = name.substr(6);
            } else {
                continue;
            }
            auto& stack = bindings_[prefix];
            // A repeated declaration on one element: the first one counts, as a lookup by name finds it.
            if (!stack.empty() && stack.back() >= first) continue;
            if (!prefix.empty() && !stack.empty() && declared_[stack.back()].uri == tracked_) --tiff_bound_;
            stack.push_back(declared_.size());
            declared_.push_back({prefix, a.value()});
            if (!prefix.empty() && declared_.back().uri == tracked_) ++tiff_bound_;
        }
    }
    void leave() {
        const size_t first = opened_.back();
        opened_.pop_back();
        while (declared_.size() > first) {
            const Declared gone = declared_.back();
            declared_.pop_back();
            auto& stack = bindings_[gone.prefix];
            stack.pop_back();
            if (gone.prefix.empty()) continue;
            if (gone.uri == tracked_) --tiff_bound_;
            if (!stack.empty() && declared_[stack.back()].uri == tracked_) ++tiff_bound_;
        }
    }
    // The namespace a prefix names here ("" the default namespace); none when it is declared nowhere.
    std::optional<std::string_view> bound(std::string_view prefix) const {
        const auto found = bindings_.find(prefix);
        if (found == bindings_.end() || found->second.empty()) return std::nullopt;
        return declared_[found->second.back()].uri;
    }
    // exiftool reads the usual prefixes it knows even where nothing declares them.
    bool names(std::string_view prefix, std::string_view ns, std::string_view usual) const {
        const auto found = bound(prefix);
        return found ? *found == ns : prefix == usual;
    }
    // A prefix that names the tracked namespace (TIFF unless told) here: of the nearest element
    // declaring one, the first it declares. None when no prefix does.
    std::optional<std::string_view> tiff_prefix() const {
        if (tiff_bound_ == 0) return std::nullopt;
        for (size_t open = opened_.size(); open-- > 0;) {
            const size_t end = open + 1 < opened_.size() ? opened_[open + 1] : declared_.size();
            for (size_t i = opened_[open]; i < end; ++i) {
                const auto& d = declared_[i];
                if (!d.prefix.empty() && d.uri == tracked_ && bindings_.at(d.prefix).back() == i)
                    return d.prefix;
            }
        }
        return std::nullopt;
    }

  private:
    struct Declared {
        std::string_view prefix;
        std::string_view uri;
    };
    std::vector<Declared> declared_;  // the declarations in force or shadowed, outermost first
    std::vector<size_t> opened_;      // where each open element's declarations begin in declared_
    std::unordered_map<std::string_view, std::vector<size_t>> bindings_;  // a prefix's declarations
    std::string_view tracked_;
    size_t tiff_bound_ = 0;  // prefixes whose declaration in force names the tracked namespace
};

// Every node in document order, without recursion: a deeply nested sidecar costs no stack.
// `leave` follows an element's last descendant.
template <typename Enter, typename Leave>
void walk(const pugi::xml_node& root, Enter enter, Leave leave) {
    pugi::xml_node n = root.first_child();
    while (n) {
        enter(n);
        if (const auto child = n.first_child()) {
            n = child;
            continue;
        }
        while (true) {
            leave(n);
            if (const auto next = n.next_sibling()) {
                n = next;
                break;
            }
            n = n.parent();
            if (!n || n == root) return;
        }
    }
}

// Where an element stands in a packet's RDF.
enum class Place {
    Outside,      // around or beside rdf:RDF
    Rdf,          // rdf:RDF
    Description,  // a description rdf:RDF holds: its attributes are the photo's properties
    Property,     // an element of such a description: a property of the photo
    Inside,       // within a property's value, or another resource rdf:RDF holds
};

Place place_of(const Scopes& scopes, std::string_view name, Place parent) {
    const auto [prefix, local] = split_name(name);
    const bool rdf = !prefix.empty() && scopes.names(prefix, kRdfNamespace, "rdf");
    switch (parent) {
        case Place::Outside:
            return rdf && local == "RDF" ? Place::Rdf : Place::Outside;
        case Place::Rdf:
            if (rdf && local == "RDF") return Place::Rdf;
            return rdf && local == "Description" ? Place::Description : Place::Inside;
        case Place::Description:
            return Place::Property;
        case Place::Property:
        case Place::Inside:
            return Place::Inside;
    }
    return Place::Inside;
}

// Why a property's value cannot be told, its message made only when it is asked for: a walk of a
// packet made each message for each property, a good share of the allocations of a finish's reads.
enum class Unclear { CannotFind, NoSingleValue };

std::string unclear_text(Unclear why, const Property& property) {
    return "The sidecar's " + std::string(property.what) +
           (why == Unclear::CannotFind ? " cannot be found in its text" : " element holds no single value");
}

struct Located {
    std::vector<ValueSpot> spots;
    std::optional<Unclear> problem;

    void add(ValueSpot spot) { spots.push_back(std::move(spot)); }
    void unclear(Unclear why) {
        if (!problem) problem = why;
    }
};

// Where an orientation goes into a text that has none, gathered over the descriptions in document
// order: the first in which a prefix is bound to the TIFF namespace, the first in which "tiff" is free.
struct Room {
    const Property* property = &kOrientation;
    bool any = false;
    std::optional<Insertion> bound;
    std::optional<size_t> free;

    void add(const Scopes& scopes, size_t after_name) {
        any = true;
        if (!bound) {
            if (const auto prefix = scopes.tiff_prefix())
                bound = Insertion{after_name, std::string(*prefix), false};
        }
        if (!free && !scopes.bound(property->usual)) free = after_name;
    }
    Result<Insertion> insertion() const {
        if (!any)
            return failure("The sidecar has no rdf:Description to put the " + std::string(property->what) +
                           " in");
        if (bound) return *bound;
        if (free) return Insertion{*free, std::string(property->usual), true};
        const std::string space = property->ns == kTiffNamespace ? "TIFF" : "XMP";
        return failure("The sidecar binds the prefix " + std::string(property->usual) +
                       " to another namespace and the " + space + " namespace to none");
    }
};

// What the text says about its orientation: read both as a packet (the descriptions rdf:RDF holds)
// and as a fragment (every element), in one walk; the packet's reading counts when there is one.
struct Reading {
    Located packet;
    Located fragment;
    Room packet_room;
    Room fragment_room;
    bool has_rdf = false;

    const Located& located() const { return has_rdf ? packet : fragment; }
    Result<Insertion> insertion() const {
        return has_rdf ? packet_room.insertion() : fragment_room.insertion();
    }
};

// Each property's reading, all in one walk of the text. The properties share one namespace, the one
// whose prefix the scopes track for an insertion.
std::vector<Reading> read_markup(const Markup& markup, std::string_view text,
                                 std::span<const Property> properties) {
    std::vector<Reading> out(properties.size());
    for (size_t k = 0; k < properties.size(); ++k) {
        out[k].packet_room.property = &properties[k];
        out[k].fragment_room.property = &properties[k];
    }
    if (properties.empty()) return out;
    Scopes scopes(properties.front().ns);
    std::vector<Place> places;
    auto both = [&](Reading& reading, bool in_packet, auto&& act) {
        act(reading.fragment);
        if (in_packet) act(reading.packet);
    };
    auto enter = [&](const pugi::xml_node& element) {
        if (element.type() != pugi::node_element) return;
        scopes.enter(element);
        const std::string_view name = element.name();
        const Place place = place_of(scopes, name, places.empty() ? Place::Outside : places.back());
        places.push_back(place);
        if (place == Place::Rdf) {
            for (auto& reading : out)
                reading.has_rdf = true;
        }

        for (const auto a : element.attributes()) {
            const auto [prefix, local] = split_name(a.name());
            if (prefix.empty() || prefix == "xmlns") continue;
            for (size_t k = 0; k < properties.size(); ++k) {
                const auto& property = properties[k];
                if (local != property.name || !scopes.names(prefix, property.ns, property.usual)) continue;
                const bool counts = place == Place::Description;
                const auto value_at = markup.at(a.value());
                const auto name_at = markup.at(a.name());
                if (!value_at || !name_at || *value_at == 0 ||
                    (text[*value_at - 1] != '"' && text[*value_at - 1] != '\'')) {
                    both(out[k], counts, [&](Located& l) { l.unclear(Unclear::CannotFind); });
                    continue;
                }
                const size_t end = text.find(text[*value_at - 1], *value_at);
                if (end == std::string_view::npos) {
                    both(out[k], counts, [&](Located& l) { l.unclear(Unclear::CannotFind); });
                    continue;
                }
                const ValueSpot spot{*value_at, end, a.value(), true, *name_at};
                both(out[k], counts, [&](Located& l) { l.add(spot); });
            }
        }

        const auto [prefix, local] = split_name(name);
        if (local == "Description" && !prefix.empty() && scopes.names(prefix, kRdfNamespace, "rdf")) {
            const size_t after_name = *markup.at(element.name()) + name.size();
            for (auto& reading : out) {
                reading.fragment_room.add(scopes, after_name);
                if (place == Place::Description) reading.packet_room.add(scopes, after_name);
            }
        }
        for (size_t k = 0; k < properties.size(); ++k) {
            const auto& property = properties[k];
            // An element without a prefix is in the default namespace, which only a declaration sets.
            const bool named = prefix.empty() ? scopes.bound("") == property.ns
                                              : scopes.names(prefix, property.ns, property.usual);
            if (local != property.name || !named) continue;
            const bool counts = place == Place::Property;
            const auto only = element.first_child();
            if (!only || only.next_sibling() ||
                (only.type() != pugi::node_pcdata && only.type() != pugi::node_cdata)) {
                both(out[k], counts, [&](Located& l) { l.unclear(Unclear::NoSingleValue); });
                continue;
            }
            const auto value_at = markup.at(only.value());
            const bool cdata = only.type() == pugi::node_cdata;
            const size_t end = value_at ? text.find(cdata ? "]]>" : "<", *value_at) : std::string_view::npos;
            if (end == std::string_view::npos) {
                both(out[k], counts, [&](Located& l) { l.unclear(Unclear::CannotFind); });
                continue;
            }
            ValueSpot spot{*value_at, end, only.value(), false, 0};
            // The whole element, for a change that takes it out: from its "<" to its end tag's ">".
            const auto name_at = markup.at(element.name());
            const size_t close = text.find('>', cdata ? end + 3 : end);
            if (name_at && *name_at > 0 && close != std::string_view::npos) {
                spot.element_begin = *name_at - 1;
                spot.element_end = close + 1;
            }
            both(out[k], counts, [&](Located& l) { l.add(spot); });
        }
    };
    auto leave = [&](const pugi::xml_node& node) {
        if (node.type() != pugi::node_element) return;
        scopes.leave();
        places.pop_back();
    };
    walk(markup.doc(), enter, leave);
    return out;
}

Reading read_markup(const Markup& markup, std::string_view text, const Property& property) {
    return std::move(read_markup(markup, text, std::span<const Property>(&property, 1)).front());
}

// The one value of the property the reading found, none, or why it cannot be told.
Result<std::optional<ValueSpot>> the_value(const Reading& reading, const Property& property) {
    const Located& located = reading.located();
    if (located.problem) return failure(unclear_text(*located.problem, property));
    if (located.spots.size() > 1)
        return failure("The sidecar holds more than one " + std::string(property.what));
    if (located.spots.empty()) return std::optional<ValueSpot>();
    return std::optional<ValueSpot>(located.spots.front());
}

std::string inserted_text(const Insertion& insertion, uint16_t orientation) {
    std::string out = insertion.declare ? kTiffDeclaration : std::string();
    out += " " + insertion.prefix + ":Orientation=\"" + std::to_string(orientation) + "\"";
    return out;
}

}  // namespace

std::string_view to_word(SidecarChange change) {
    switch (change) {
        case SidecarChange::Created:
            return "xmp:created";
        case SidecarChange::Replaced:
            return "xmp:replaced";
        case SidecarChange::Added:
            return "xmp:added";
    }
    return "xmp:created";
}

std::optional<SidecarChange> change_from_word(std::string_view word) {
    for (const auto change : {SidecarChange::Created, SidecarChange::Replaced, SidecarChange::Added}) {
        if (to_word(change) == word) return change;
    }
    return std::nullopt;
}

std::string sidecar_template(uint16_t orientation) {
    std::string out;
    out += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
    out += " <rdf:RDF xmlns:rdf=\"" + std::string(kRdfNamespace) + "\">\n";
    out += "  <rdf:Description rdf:about=\"\"\n";
    out += "    xmlns:tiff=\"" + std::string(kTiffNamespace) + "\"\n";
    out += "    tiff:Orientation=\"" + std::to_string(orientation) + "\"/>\n";
    out += " </rdf:RDF>\n";
    out += "</x:xmpmeta>\n";
    out += "<?xpacket end=\"w\"?>\n";
    return out;
}

Result<std::optional<ValueSpot>> find_orientation(std::string_view text) {
    return find_property(text, kOrientation);
}

Result<std::optional<ValueSpot>> find_property(std::string_view text, const Property& property) {
    const Markup markup(text);
    if (!markup.parsed()) return failure(markup.problem());
    return the_value(read_markup(markup, text, property), property);
}

Result<std::vector<std::optional<ValueSpot>>> find_properties(std::string_view text,
                                                              std::span<const Property> properties) {
    const Markup markup(text);
    if (!markup.parsed()) return failure(markup.problem());
    std::vector<std::optional<ValueSpot>> out;
    out.reserve(properties.size());
    const bool one_namespace = std::all_of(properties.begin(), properties.end(),
                                           [&](const Property& p) { return p.ns == properties.front().ns; });
    if (one_namespace) {
        const auto readings = read_markup(markup, text, properties);
        for (size_t k = 0; k < properties.size(); ++k) {
            CV_ASSIGN(auto found, the_value(readings[k], properties[k]));
            out.push_back(std::move(found));
        }
        return out;
    }
    for (const auto& property : properties) {
        CV_ASSIGN(auto found, the_value(read_markup(markup, text, property), property));
        out.push_back(std::move(found));
    }
    return out;
}

std::optional<uint16_t> orientation_of(std::string_view value) {
    value = text::trim(value);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
    uint16_t parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    if (parsed < 1 || parsed > 8) return std::nullopt;
    return parsed;
}

std::optional<std::pair<size_t, size_t>> value_range(std::string_view text) {
    const auto found = find_orientation(text);
    if (!found || !*found) return std::nullopt;
    return std::pair{(*found)->begin, (*found)->end};
}

std::optional<uint16_t> read_orientation(std::string_view text) {
    const auto found = find_orientation(text);
    if (!found || !*found) return std::nullopt;
    return orientation_of((*found)->value);
}

Result<std::string> set_orientation(std::string_view text, uint16_t orientation) {
    const Markup markup(text);
    if (!markup.parsed()) return failure(markup.problem());
    const Reading reading = read_markup(markup, text, kOrientation);
    CV_ASSIGN(const auto found, the_value(reading, kOrientation));
    if (found) {
        return std::string(text.substr(0, found->begin)) + std::to_string(orientation) +
               std::string(text.substr(found->end));
    }
    CV_ASSIGN(const auto insertion, reading.insertion());
    return std::string(text.substr(0, insertion.at)) + inserted_text(insertion, orientation) +
           std::string(text.substr(insertion.at));
}

std::string remove_orientation(std::string_view text) {
    const auto found = find_orientation(text);
    if (!found || !*found || !(*found)->attribute) return std::string(text);
    size_t start = (*found)->name;
    while (start > 0 && is_xml_space(text[start - 1]))
        --start;
    std::string out(text.substr(0, start));
    out += text.substr((*found)->end + 1);
    return out;
}

Result<SidecarState> state_of(std::string_view text, uint16_t fallback) {
    const Markup markup(text);
    if (!markup.parsed()) return failure(markup.problem());
    const Reading reading = read_markup(markup, text, kOrientation);
    CV_ASSIGN(const auto found, the_value(reading, kOrientation));
    TurnRecord record;
    record.hash = hash::compute_bytes_xxhash64(text);
    if (found) {
        const auto orientation = orientation_of(found->value);
        // Overwriting it would lose a value the undo could not tell back.
        if (!orientation) {
            return failure("The sidecar's orientation \"" + text::sanitize_utf8(found->value) +
                           "\" is not one of 1 to 8");
        }
        record.value = std::string(text.substr(found->begin, found->end - found->begin));
        return SidecarState{*orientation, SidecarChange::Replaced, turn_record_text(record)};
    }
    CV_ASSIGN(const auto insertion, reading.insertion());
    record.inserted = AddedAttribute{insertion.prefix, insertion.declare};
    return SidecarState{fallback, SidecarChange::Added, turn_record_text(record)};
}

std::optional<std::string> before_the_turn(std::string_view text, const TurnRecord& record,
                                           SidecarChange change, uint16_t new_orientation) {
    const auto found = find_orientation(text);
    if (!found || !*found) return std::nullopt;
    const ValueSpot& spot = **found;
    if (change == SidecarChange::Replaced && record.value) {
        return std::string(text.substr(0, spot.begin)) + *record.value + std::string(text.substr(spot.end));
    }
    if (change == SidecarChange::Added && record.inserted && spot.attribute) {
        const std::string inserted =
            inserted_text(Insertion{0, record.inserted->prefix, record.inserted->declared}, new_orientation);
        const size_t after = spot.end + 1;
        if (after < inserted.size() || text.substr(after - inserted.size(), inserted.size()) != inserted)
            return std::nullopt;
        return std::string(text.substr(0, after - inserted.size())) + std::string(text.substr(after));
    }
    return std::nullopt;
}

std::string remove_added_orientation(std::string_view text) {
    const auto found = find_orientation(text);
    if (found && *found && (*found)->attribute) {
        const ValueSpot& spot = **found;
        const std::string inserted = kTiffDeclaration + " ";
        if (spot.name >= inserted.size() &&
            text.substr(spot.name - inserted.size(), inserted.size()) == inserted) {
            std::string without(text.substr(0, spot.name - inserted.size()));
            without += text.substr(spot.end + 1);
            if (without.find("tiff:") == std::string::npos) return without;
        }
    }
    return remove_orientation(text);
}

namespace {

constexpr Property kRating{kXmpNamespace, "Rating", "xmp", "rating"};
constexpr Property kLabel{kXmpNamespace, "Label", "xmp", "label"};
constexpr std::array<Property, 2> kMarks = {kRating, kLabel};  // read in one walk

const std::string kXmpDeclaration = std::string(" xmlns:xmp=\"") + std::string(kXmpNamespace) + "\"";

// Where a property goes when it is taken out: an attribute with the blanks before it, an element
// with the blanks before it (its line, in a text laid out one property a line).
Result<TextSplice> removal(std::string_view text, const ValueSpot& spot) {
    size_t start = spot.attribute ? spot.name : spot.element_begin;
    const size_t end = spot.attribute ? spot.end + 1 : spot.element_end;
    if (!spot.attribute && end == 0) return failure("The sidecar's label cannot be found in its text");
    while (start > 0 && is_xml_space(text[start - 1]))
        --start;
    return TextSplice{start, std::string(text.substr(start, end - start)), std::string()};
}

}  // namespace

std::string marks_template(int rating, const std::optional<std::string>& label) {
    std::string out;
    out += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
    out += " <rdf:RDF xmlns:rdf=\"" + std::string(kRdfNamespace) + "\">\n";
    out += "  <rdf:Description rdf:about=\"\"\n";
    out += "    xmlns:xmp=\"" + std::string(kXmpNamespace) + "\"\n";
    out += "    xmp:Rating=\"" + std::to_string(rating) + "\"";
    if (label) out += "\n    xmp:Label=\"" + *label + "\"";
    out += "/>\n";
    out += " </rdf:RDF>\n";
    out += "</x:xmpmeta>\n";
    out += "<?xpacket end=\"w\"?>\n";
    return out;
}

std::optional<std::string> apply_splices(std::string_view text, const std::vector<TextSplice>& splices) {
    std::string out;
    out.reserve(text.size() + 256);
    size_t cursor = 0;
    for (const auto& splice : splices) {
        if (splice.at < cursor || splice.at > text.size() ||
            text.size() - splice.at < splice.removed.size() ||
            text.substr(splice.at, splice.removed.size()) != splice.removed)
            return std::nullopt;
        out += text.substr(cursor, splice.at - cursor);
        out += splice.inserted;
        cursor = splice.at + splice.removed.size();
    }
    out += text.substr(cursor);
    return out;
}

std::vector<TextSplice> inverse_splices(const std::vector<TextSplice>& forward) {
    std::vector<TextSplice> back;
    int64_t shift = 0;
    for (const auto& splice : forward) {
        back.push_back(
            {static_cast<size_t>(static_cast<int64_t>(splice.at) + shift), splice.inserted, splice.removed});
        shift += static_cast<int64_t>(splice.inserted.size()) - static_cast<int64_t>(splice.removed.size());
    }
    return back;
}

Result<MarksEdit> set_marks(std::string_view text, int rating, const std::optional<std::string>& label) {
    if (rating < -1 || rating > 5) return failure("A rating is -1 to 5, not " + std::to_string(rating));
    const Markup markup(text);
    if (!markup.parsed()) return failure(markup.problem());
    const auto readings = read_markup(markup, text, kMarks);
    const Reading& rating_reading = readings[0];
    CV_ASSIGN(const auto rating_spot, the_value(rating_reading, kRating));
    CV_ASSIGN(const auto label_spot, the_value(readings[1], kLabel));
    MarksEdit out;
    if (rating_spot) out.rating_before = rating_spot->value;
    if (label_spot) out.label_before = label_spot->value;

    const std::string wanted = std::to_string(rating);
    bool insert_rating = false;
    bool insert_label = false;
    std::vector<TextSplice> splices;
    if (!rating_spot) {
        // Editors read a photo without a rating as unrated: nothing to write for none.
        insert_rating = rating != 0;
    } else if (rating_of(rating_spot->value) != rating) {
        splices.push_back(
            {rating_spot->begin,
             std::string(text.substr(rating_spot->begin, rating_spot->end - rating_spot->begin)), wanted});
    }
    if (label && !label_spot) {
        insert_label = true;
    } else if (label && label_spot->value != *label) {
        splices.push_back({label_spot->begin,
                           std::string(text.substr(label_spot->begin, label_spot->end - label_spot->begin)),
                           *label});
    } else if (!label && label_spot) {
        CV_ASSIGN(auto gone, removal(text, *label_spot));
        splices.push_back(std::move(gone));
    }
    if (insert_rating || insert_label) {
        CV_ASSIGN(const auto insertion, rating_reading.insertion());
        std::string inserted = insertion.declare ? kXmpDeclaration : std::string();
        if (insert_rating) inserted += " " + insertion.prefix + ":Rating=\"" + wanted + "\"";
        if (insert_label) inserted += " " + insertion.prefix + ":Label=\"" + *label + "\"";
        splices.push_back({insertion.at, std::string(), std::move(inserted)});
    }
    // At one place an insertion comes before a removal, which starts where it ends.
    std::stable_sort(splices.begin(), splices.end(), [](const TextSplice& a, const TextSplice& b) {
        if (a.at != b.at) return a.at < b.at;
        return a.removed.empty() && !b.removed.empty();
    });
    if (splices.empty()) {
        out.text = std::string(text);
        return out;
    }
    auto changed = apply_splices(text, splices);
    if (!changed) return failure("The sidecar's rating and label overlap in its text");
    // The new text must read as meant before anything is written.
    const Markup check(*changed);
    if (!check.parsed()) return failure("The change would leave the sidecar not well-formed");
    const auto after = read_markup(check, *changed, kMarks);
    const auto rating_after = the_value(after[0], kRating);
    const auto label_after = the_value(after[1], kLabel);
    const bool rating_ok =
        rating_after && (*rating_after ? rating_of((*rating_after)->value) == rating : rating == 0);
    const bool label_ok =
        label_after && (label ? (*label_after && (*label_after)->value == *label) : !*label_after);
    if (!rating_ok || !label_ok) return failure("The sidecar would not read back with the rating and label");
    out.text = std::move(*changed);
    out.splices = std::move(splices);
    return out;
}

}  // namespace corvane::core::file_ops::xmp
