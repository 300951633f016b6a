// Structured logging: one line per event on standard output with time, level, target (the emitting
// module's path), message and named fields. The filter comes from CORVANE_LOG in the usual
// "level,target=level" form, else "info,corvane_desktop_lib=debug,corvane_core=debug".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kDefaultFilter = "info,corvane_desktop_lib=debug,corvane_core=debug";

struct Field {
    std::string key;
    std::string value;

    Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
    Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
    Field(std::string k, int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
    Field(std::string k, uint64_t v) : key(std::move(k)), value(std::to_string(v)) {}
    Field(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
    Field(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
    Field(std::string k, double v);
    Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
};

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

// A parsed filter: the level of the longest directive whose target is a prefix of the event's
// target at a module boundary, else the bare level directive, else error.
class Filter {
  public:
    static Filter parse(std::string_view directives);
    Level level_for(std::string_view target) const;

  private:
    Level fallback_ = Level::Error;
    std::vector<std::pair<std::string, Level>> directives_;
};

// Sets the filter from CORVANE_LOG, or the default when it is unset or blank.
void init_from_env();
void set_filter(std::string_view directives);
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Debug, target, message, fields);
}

// Every event that passes the filter is also handed to the observer (tests watch the log this way).
// Pass an empty function to remove it.
void set_observer(std::function<void(const Record&)> observer);

// The line as written, without the time stamp: "INFO target: message key=value ...".
std::string format_line(const Record& record);

}  // namespace corvane::core::log
