/*
 * Keeps a bounded log of URBs in a deque whose ids have no gaps, so a record is found by its
 * distance from first_id_. Open and Add append and trim; Close finds the record again by id, in
 * the log or among those dropped in flight, and fills it in. The log is guarded by mutex_, which
 * is given up around observer calls, and a count of running calls lets SetObserver wait for them.
 */
#include "platform/usb/traffic_recorder.h"

#include <algorithm>

#include "platform/clock/clock.h"

namespace platform {

uint64_t TrafficRecorder::Open(UrbRecord record) {
    std::unique_lock lock(mutex_);
    record.id = next_id_++;
    records_.push_back(std::move(record));
    Trim();
    // Read before Show, which gives up the lock: another thread may drop the record meanwhile.
    const uint64_t id = records_.back().id;
    Show(lock, records_.back(), false);
    return id;
}

void TrafficRecorder::Close(uint64_t id, const std::function<void(UrbRecord&)>& fill,
                            std::span<const uint8_t> arrived) {
    std::unique_lock lock(mutex_);
    UrbRecord* record = Find(id);
    if (record == nullptr) return;
    fill(*record);
    record->completed = true;
    if (record->in) {
        record->arrived = static_cast<uint32_t>(arrived.size());
        // With 512 kept, 512 bytes stay whole; 513 leave 512 in `data` and 513 in `arrived`.
        if (record->kind == UrbRecord::Kind::Bulk && arrived.size() > bulk_in_kept_) {
            KeepHead(*record, arrived.first(bulk_in_kept_));
        } else {
            record->data.assign(arrived.begin(), arrived.end());
        }
    }
    if (!observer_) {
        cleared_in_flight_.erase(id);
        return;
    }
    // The observer (a capture) sees every byte: its copy is the only one of the whole transfer.
    UrbRecord shown = *record;
    if (shown.in) shown.data.assign(arrived.begin(), arrived.end());
    // Only after the copy: `record` may point into this map.
    cleared_in_flight_.erase(id);
    ShowCopy(lock, std::move(shown), true);
}

void TrafficRecorder::KeepHead(UrbRecord& record, std::span<const uint8_t> head) {
    std::vector<uint8_t> storage;
    if (heads_.size() == kBulkInHeads) {
        // Gone from the log already, it has nothing to give.
        if (UrbRecord* oldest = Find(heads_.front())) storage.swap(oldest->data);
        heads_.pop_front();
    }
    // Reuses the capacity taken from the oldest head, whose `data` the swap left empty.
    storage.assign(head.begin(), head.end());
    record.data.swap(storage);
    heads_.push_back(record.id);
}

void TrafficRecorder::SetBulkInKept(size_t bytes) {
    std::lock_guard lock(mutex_);
    bulk_in_kept_ = bytes;
}

void TrafficRecorder::Add(UrbRecord record) {
    std::unique_lock lock(mutex_);
    // No Close follows, so `completed` must already be set, or DropOldest would park the record in
    // cleared_in_flight_.
    record.id = next_id_++;
    if (record.in) record.arrived = static_cast<uint32_t>(record.data.size());
    records_.push_back(std::move(record));
    Trim();
    Show(lock, records_.back(), false, true);
}

void TrafficRecorder::Show(std::unique_lock<PlatformMutex>& lock, const UrbRecord& record,
                           bool completion, bool both) {
    if (!observer_) return;
    // A copy taken under the lock: the log may change once it is given up.
    ShowCopy(lock, record, completion, both);
}

void TrafficRecorder::ShowCopy(std::unique_lock<PlatformMutex>& lock, UrbRecord shown,
                               bool completion, bool both) {
    if (!observer_) return;
    // The observer may be replaced once the lock is given up.
    const Observer observer = observer_;
    // Counted before the unlock, so a SetObserver that gets the lock next already sees this call.
    ++observer_calls_;
    lock.unlock();
    CheckCallOut("the traffic observer");
    observer(shown, completion);
    if (both) observer(shown, true);
    if (--observer_calls_ == 0) clock_.NotifyContended();
    lock.lock();
}

std::vector<UrbRecord> TrafficRecorder::Records() const {
    return RecordsAfter(0);
}

std::vector<UrbRecord> TrafficRecorder::RecordsAfter(uint64_t id) const {
    std::lock_guard lock(mutex_);
    // With ids 10 to 14 kept, 11 skips two, 9 skips none and 50 is capped at five, giving an empty
    // result.
    const uint64_t skip =
        id < first_id_ ? 0 : std::min<uint64_t>(id - first_id_ + 1, records_.size());
    return {records_.begin() + static_cast<ptrdiff_t>(skip), records_.end()};
}

uint64_t TrafficRecorder::LastId() const {
    std::lock_guard lock(mutex_);
    return next_id_ - 1;
}

void TrafficRecorder::Clear() {
    std::lock_guard lock(mutex_);
    while (!records_.empty()) DropOldest();
}

void TrafficRecorder::SetMaxRecords(size_t records) {
    std::lock_guard lock(mutex_);
    // At least one, because Open and Add use records_.back() after Trim.
    max_records_ = std::max<size_t>(records, 1);
    Trim();
}

void TrafficRecorder::DropOldest() {
    UrbRecord& oldest = records_.front();
    if (!oldest.completed) cleared_in_flight_.emplace(oldest.id, std::move(oldest));
    records_.pop_front();
    // Moves with the pop, keeping id - first_id_ the index into records_.
    ++first_id_;
}

void TrafficRecorder::Trim() {
    while (records_.size() > max_records_) DropOldest();
}

void TrafficRecorder::SetObserver(Observer observer) {
    {
        // Released before the wait: a running observer may need mutex_ to finish, for instance in
        // Records.
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }
    // The old observer's owner may free what it points at as soon as this returns.
    clock_.WaitContended([&] { return observer_calls_.load() == 0; });
}

UrbRecord* TrafficRecorder::Find(uint64_t id) {
    // The first test keeps the unsigned subtraction from wrapping.
    if (id >= first_id_ && id - first_id_ < records_.size()) return &records_[id - first_id_];
    auto cleared = cleared_in_flight_.find(id);
    return cleared != cleared_in_flight_.end() ? &cleared->second : nullptr;
}

}  // namespace platform
