// One change at a time for each thing that changes files (a shoot, one library operation): a finish
// and its undos of one shoot, or two undos of one operation, never run side by side. One asked while
// another holds the key is refused at once with BUSY, so a double click, a second page or a retry
// gets an answer instead of a second pass over the same files.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "corvane/core/error.hpp"

namespace corvane::core {

class ChangeLocks {
  public:
    // Held while it lives; moved, the key goes with it.
    class Hold {
      public:
        Hold(Hold&& other) noexcept : owner_(std::move(other.owner_)), key_(std::move(other.key_)) {}
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

      private:
        friend class ChangeLocks;
        Hold(std::shared_ptr<ChangeLocks> owner, std::string key)
            : owner_(std::move(owner)), key_(std::move(key)) {}
        std::shared_ptr<ChangeLocks> owner_;
        std::string key_;
    };

    // The key held until the Hold goes, or none when another holds it now.
    static std::optional<Hold> try_hold(const std::shared_ptr<ChangeLocks>& locks, std::string key);

  private:
    std::mutex mutex_;
    std::set<std::string> held_;
};

// The key of every change of one shoot's files.
std::string shoot_change_key(const std::string& session_id);
// The key of one journalled operation's undo.
std::string operation_change_key(const std::string& operation_id);

// BUSY with the message the caller gives; the page says it in its own words.
AppError busy(std::string message);

}  // namespace corvane::core
