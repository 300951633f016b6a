// Fixtures of the command tests: a command handler over a scratch catalogue, with an opener that
// records what it would have handed to the desktop.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/desktop/commands.hpp"
#include "support.hpp"

namespace corvane::desktop {
// GoogleTest finds this through the namespace of Reply and prints replies with it when a
// comparison fails. The kind's number is the index into `kinds`, so the names must stand in the
// order of the enumerators.
inline void PrintTo(const Reply& reply, std::ostream* os) {
    static const char* kinds[] = {"Ok", "Failed", "Rejected"};
    *os << kinds[static_cast<int>(reply.kind)] << " " << reply.body;
}
}  // namespace corvane::desktop

namespace corvane::test {

// Shared by both functions of the opener. The mutex is there because command bodies can run on
// other threads than the test's, so a reader should hold it while a command may still be running.
struct OpenLog {
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::string> revealed;
};

// Each function holds its own shared pointer to the log, so the log lives as long as the opener
// does. An empty optional means no failure, so to the commands each open and reveal succeeds.
inline desktop::SystemOpener recording_opener(const std::shared_ptr<OpenLog>& log) {
    return desktop::SystemOpener{[log](const std::string& p) -> std::optional<desktop::OpenFailure> {
                                     std::lock_guard lock(log->mutex);
                                     log->opened.push_back(p);
                                     return std::nullopt;
                                 },
                                 [log](const std::string& p) -> std::optional<desktop::OpenFailure> {
                                     std::lock_guard lock(log->mutex);
                                     log->revealed.push_back(p);
                                     return std::nullopt;
                                 }};
}

// Members are destroyed in reverse order: the handler goes first, then the fixture's hold on the
// state, and the catalogue whose database the state was created on goes last.
struct Desktop {
    Catalogue catalogue;
    std::shared_ptr<OpenLog> opens = std::make_shared<OpenLog>();
    std::shared_ptr<desktop::AppState> state;
    std::unique_ptr<desktop::CommandHandler> handler;

    explicit Desktop(desktop::VideoProbe probe = {}, desktop::FolderPicker picker = {},
                     std::shared_ptr<desktop::EventSink> events = nullptr) {
        // `opens` already has its value here, because member initialisers run before the
        // constructor's body.
        handler = desktop::make_command_handler(
            desktop::Services{std::move(events), recording_opener(opens), std::move(picker), {}});
        state = desktop::AppState::create(catalogue.db, catalogue.dir.str() + "/thumbnails", "", "",
                                          std::move(probe));
        // Comes last: until a state is registered, the commands that need one are refused.
        handler->register_state(state);
    }

    // Serialises the arguments and so takes the same parsing path as text from the page. A
    // malformed body cannot be sent this way and has to go to `handler` itself.
    desktop::Reply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
        return handler->invoke_and_wait(name, args.dump());
    }
    // The result of a command that must succeed.
    nlohmann::json ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
        auto reply = call(name, args);
        // Reports without stopping, since the function has to return a value. A plain-text
        // rejection then parses to a discarded value and does not throw.
        EXPECT_EQ(reply.kind, desktop::Reply::Kind::Ok) << name << ": " << reply.body;
        return nlohmann::json::parse(reply.body, nullptr, false);
    }
    // The AppError of a command that must fail.
    nlohmann::json failure(const std::string& name, const nlohmann::json& args) {
        auto reply = call(name, args);
        // A Rejected reply does not count as a failure here: it carries plain text, not an error
        // object.
        EXPECT_EQ(reply.kind, desktop::Reply::Kind::Failed) << name << ": " << reply.body;
        return nlohmann::json::parse(reply.body, nullptr, false);
    }
};

}  // namespace corvane::test
