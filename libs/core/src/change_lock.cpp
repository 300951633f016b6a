/*
 * Lets one change at a time run per key: try_hold adds the key to a shared set or refuses at once,
 * and the Hold's destructor removes it.
 */
#include "corvane/core/change_lock.hpp"

namespace corvane::core {

ChangeLocks::Hold::~Hold() {
    // A moved-from Hold must have no owner: try_hold destroys its temporary while still holding
    // the mutex.
    if (!owner_) return;
    std::lock_guard<std::mutex> guard(owner_->mutex_);
    owner_->held_.erase(key_);
}

std::optional<ChangeLocks::Hold> ChangeLocks::try_hold(const std::shared_ptr<ChangeLocks>& locks,
                                                       std::string key) {
    std::lock_guard<std::mutex> guard(locks->mutex_);
    if (!locks->held_.insert(key).second) return std::nullopt;
    return Hold(locks, std::move(key));
}

std::string shoot_change_key(const std::string& session_id) {
    return "shoot:" + session_id;
}

std::string operation_change_key(const std::string& operation_id) {
    return "operation:" + operation_id;
}

AppError busy(std::string message) {
    return AppError::make(AppErrorCode::Busy, std::move(message));
}

}  // namespace corvane::core
