#include "platform/usb/traffic_recorder.h"

namespace platform {

uint64_t TrafficRecorder::Open(UrbRecord record) {
    std::lock_guard lock(mutex_);
    record.id = next_id_++;
    records_.push_back(std::move(record));
    if (observer_) observer_(records_.back(), false);
    return records_.back().id;
}

void TrafficRecorder::Close(uint64_t id, const std::function<void(UrbRecord&)>& fill) {
    std::lock_guard lock(mutex_);
    UrbRecord* record = Find(id);
    if (record == nullptr) return;
    fill(*record);
    record->completed = true;
    if (observer_) observer_(*record, true);
    cleared_in_flight_.erase(id);
}

void TrafficRecorder::Add(UrbRecord record) {
    std::lock_guard lock(mutex_);
    record.id = next_id_++;
    records_.push_back(std::move(record));
    if (observer_) {
        observer_(records_.back(), false);
        observer_(records_.back(), true);
    }
}

std::vector<UrbRecord> TrafficRecorder::Records() const {
    std::lock_guard lock(mutex_);
    return {records_.begin(), records_.end()};
}

void TrafficRecorder::Clear() {
    std::lock_guard lock(mutex_);
    for (UrbRecord& record : records_) {
        if (!record.completed) cleared_in_flight_.emplace(record.id, std::move(record));
    }
    records_.clear();
    first_id_ = next_id_;
}

void TrafficRecorder::SetObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

UrbRecord* TrafficRecorder::Find(uint64_t id) {
    if (id >= first_id_ && id - first_id_ < records_.size()) return &records_[id - first_id_];
    auto cleared = cleared_in_flight_.find(id);
    return cleared != cleared_in_flight_.end() ? &cleared->second : nullptr;
}

}  // namespace platform
