/*
 * Filters log records, turns them into single lines of text and writes them to standard output,
 * then passes each written record to an optional observer. Directives come from a caller or from
 * the environment and are parsed into a filter with a fallback level and per-target levels. The
 * write path asks that filter first, so a suppressed record is never formatted. Filter and
 * observer live in one process-wide state behind a shared mutex, which many writers can read at
 * once.
 */
#include "corvane/core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::core::log {

Field::Field(std::string k, double v) : key(std::move(k)) {
    char buffer[64];
    // %g keeps six significant digits, so 1234567.0 is logged as 1.23457e+06.
    std::snprintf(buffer, sizeof buffer, "%g", v);
    value = buffer;
}

// Returns a view into the same characters, valid only as long as the caller's text.
static std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Ignores case. On an unknown word it returns false and leaves the output untouched, so callers
// must not read it then.
static bool parse_level(std::string_view word, Level& out) {
    std::string lower(word);
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 0x7F can be.
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "off")
        out = Level::Off;
    else if (lower == "error")
        out = Level::Error;
    else if (lower == "warn" || lower == "warning")
        out = Level::Warn;
    else if (lower == "info")
        out = Level::Info;
    else if (lower == "debug")
        out = Level::Debug;
    else if (lower == "trace")
        out = Level::Trace;
    else
        return false;
    return true;
}

// Reads a comma-separated list: "info,corvane_core::db=debug" sets the fallback to Info and adds
// one directive for the database target. Empty parts are skipped, and a later fallback replaces an
// earlier one.
Filter Filter::parse(std::string_view directives) {
    Filter filter;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        // Without a comma the position is npos, and substr then takes all the remaining text.
        const auto part = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        Level level;
        if (eq == std::string_view::npos) {
            // A bare word is a level for everything, or a target shown at every level.
            if (parse_level(part, level))
                filter.fallback_ = level;
            else
                filter.directives_.emplace_back(std::string(part), Level::Trace);
            continue;
        }
        const auto target = trim(part.substr(0, eq));
        // A part with an unknown level, such as "db=loud", is dropped and the rest of the list
        // still applies.
        if (!parse_level(trim(part.substr(eq + 1)), level)) continue;
        if (target.empty())
            filter.fallback_ = level;
        else
            filter.directives_.emplace_back(std::string(target), level);
    }
    return filter;
}

static bool target_matches(std::string_view target, std::string_view prefix) {
    // substr shortens itself to the text there is, so a prefix longer than the target simply does
    // not match.
    if (target.substr(0, prefix.size()) != prefix) return false;
    if (target.size() == prefix.size()) return true;
    // "corvane_core" covers "corvane_core::db" but not "corvane_corex".
    return target.substr(prefix.size(), 2) == "::";
}

Level Filter::level_for(std::string_view target) const {
    size_t best_length = 0;
    Level best = fallback_;
    bool found = false;
    for (const auto& [prefix, level] : directives_) {
        // The longest matching prefix wins, whatever the order. Because equal lengths also pass,
        // the later of two directives for the same target counts: "db=info,db=debug" gives Debug.
        // Without a match the fallback stands.
        if (target_matches(target, prefix) && (!found || prefix.size() >= best_length)) {
            best_length = prefix.size();
            best = level;
            found = true;
        }
    }
    return best;
}

namespace {

// The mutex guards the filter and the observer. The logger is set once in the constructor and not
// replaced, so it is used without the lock.
struct State {
    std::shared_mutex mutex;
    Filter filter = Filter::parse(kDefaultFilter);
    std::function<void(const Record&)> observer;
    std::shared_ptr<spdlog::logger> logger;

    State() {
        auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        logger = std::make_shared<spdlog::logger>("corvane", sink);
        // The literal Z is correct because the times are formatted in UTC. The pattern has no
        // level, since format_line already writes it into the text.
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
        // Filtering has happened before a record reaches spdlog, so the logger lets everything
        // through; flushing from trace upwards makes each line appear at once.
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::trace);
    }
};

State& state() {
    // Built on first use, and the language guarantees that threads racing here get one finished
    // instance.
    static State instance;
    return instance;
}

std::string_view level_word(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

// C0 controls, DEL, and the C1 controls as UTF-8 (0xC2 0x80..0x9F): a terminal acts on any of them.
size_t control_length(std::string_view text, size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) return 1;
    if (c == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

// Every control character is written as an escape, so a name can never break a line, move the
// cursor or recolour a terminal showing the log.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Quotes and backslashes are escaped only inside a quoted value, where they would
        // otherwise end it or blur an escape; a message is not quoted and keeps them.
        if (quoted && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(c);
            continue;
        }
        const size_t length = control_length(text, i);
        if (length == 0) {
            out.push_back(c);
            continue;
        }
        if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (c == '\t') {
            out.append("\\t");
        } else {
            const auto code = static_cast<unsigned char>(length == 2 ? text[i + 1] : c);
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
            out.append(buffer);
        }
        // The loop itself steps over one byte; this adds the second byte of a two-byte control.
        i += length - 1;
    }
}

bool needs_quotes(std::string_view value) {
    // An empty value is quoted so that it shows as key="" and not as a key with nothing after it.
    if (value.empty()) return true;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ' ' || c == '"' || c == '=' || c == '\\' || control_length(value, i) > 0) return true;
    }
    return false;
}

void append_value(std::string& out, std::string_view value) {
    if (!needs_quotes(value)) {
        out.append(value);
        return;
    }
    out.push_back('"');
    append_escaped(out, value, true);
    out.push_back('"');
}

}  // namespace

void set_filter(std::string_view directives) {
    // Parsing happens outside the lock, so writers wait only for the assignment.
    auto parsed = Filter::parse(directives);
    std::unique_lock lock(state().mutex);
    state().filter = std::move(parsed);
}

void init_from_env() {
    const char* directives = std::getenv("CORVANE_LOG");
    // A variable that is unset or holds only blanks means the default filter, not a filter without
    // directives.
    if (directives == nullptr || trim(directives).empty())
        set_filter(kDefaultFilter);
    else
        set_filter(directives);
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(state().mutex);
    // The comparison relies on Level rising from severe to verbose. Off is turned away first,
    // because it is a filter setting and not a level a record can have.
    return level != Level::Off && level <= state().filter.level_for(target);
}

std::string format_line(const Record& record) {
    std::string line;
    line.append(level_word(record.level)).append(" ").append(record.target).append(": ");
    append_escaped(line, record.message, false);
    for (const auto& field : record.fields) {
        line.push_back(' ');
        line.append(field.key).push_back('=');
        append_value(line, field.value);
    }
    return line;
}

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    if (!enabled(level, target)) return;
    Record record{level, std::string(target), std::string(message), std::move(fields)};
    auto& s = state();
    // Every line goes through spdlog's info call; the real level is the word at the start of the
    // text.
    s.logger->info(format_line(record));
    std::function<void(const Record&)> observer;
    {
        std::shared_lock lock(s.mutex);
        // The observer is copied under the lock and called after its release, so it may itself log
        // or replace the observer without a deadlock.
        observer = s.observer;
    }
    if (observer) observer(record);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    // Checked here as well, so a suppressed record does not pay for copying its fields into a
    // vector.
    if (!enabled(level, target)) return;
    write(level, target, message, std::vector<Field>(fields));
}

// A write that has already taken its copy may still call the previous observer after this returns.
void set_observer(std::function<void(const Record&)> observer) {
    std::unique_lock lock(state().mutex);
    state().observer = std::move(observer);
}

}  // namespace corvane::core::log
