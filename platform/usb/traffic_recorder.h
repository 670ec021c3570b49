// The bus's traffic recorder: one record per URB, the client's and the root hub's own, numbered in
// submission order, and an observer that sees each record when it is submitted and again when it
// completes.
//
// A record is opened at submission and closed at completion; a request the hub makes for itself
// is both at once. Clearing forgets every record shown so far, but a URB still in flight keeps its
// record until it completes, so the observer still sees its completion.
//
// The observer is called with no lock held, on a copy of the record, so it may call back into the
// bus. Calls from different threads may overlap; a URB's submission is always shown before its
// completion.
//
// A stream's bulk IN transfers come at megabytes a second for as long as it runs: the log keeps
// only the first bytes of each (SetBulkInKept; `arrived` says how many came), and of the latest
// few only (kBulkInHeads), while the observer, a capture, still sees all of them. Commands and
// replies are short and kept whole. And it keeps
// only the latest records (SetMaxRecords; ids go on counting): a recording of hours would
// otherwise hold a record of each of its transfers. A URB still in flight when its record goes
// keeps it until it completes, as at Clear.
//
// Usage (inside the bus):
//
//     uint64_t id = recorder.Open(record);                // submission
//     recorder.Close(id, [&](UrbRecord& r) { r.status = status; ... }, in_data);
//     recorder.Add(hub_record);                           // a request that is already over
//     std::vector<UrbRecord> log = recorder.Records();
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "platform/kernel/platform_mutex.h"
#include "platform/usb/traffic.h"

namespace platform {

class Clock;

class TrafficRecorder {
  public:
    using Observer = std::function<void(const UrbRecord&, bool completion)>;

    // Waiting for the observer's calls to end is a wait of `clock`'s machine.
    explicit TrafficRecorder(Clock& clock) : clock_(clock) {}
    TrafficRecorder(const TrafficRecorder&) = delete;
    TrafficRecorder& operator=(const TrafficRecorder&) = delete;

    // Numbers and keeps a submitted URB's record, and shows it to the observer. Returns its id.
    uint64_t Open(UrbRecord record);
    // Completes the record `id`: `fill` writes the outcome, then the observer sees it. An IN
    // transfer's data comes as `arrived`: the log keeps what SetBulkInKept says, and only an
    // observer costs a copy of all of it.
    void Close(uint64_t id, const std::function<void(UrbRecord&)>& fill,
               std::span<const uint8_t> arrived = {});
    // A request that is already over (the hub's own): numbered, kept, shown submitted and
    // completed.
    void Add(UrbRecord record);

    std::vector<UrbRecord> Records() const;
    // The kept records after the one numbered `id` (0: all of them).
    std::vector<UrbRecord> RecordsAfter(uint64_t id) const;
    // The id of the latest record (0: none yet).
    uint64_t LastId() const;
    void Clear();
    // How many records the log keeps, the latest.
    static constexpr size_t kDefaultMaxRecords = 65'536;
    void SetMaxRecords(size_t records);
    // The bytes of a bulk IN transfer the log keeps from now on (the observer sees them all).
    static constexpr size_t kDefaultBulkInKept = 512;
    void SetBulkInKept(size_t bytes);
    // How many of the latest bulk IN transfers too long to keep whole keep their first bytes. An
    // older one keeps how many arrived, and gives the storage of its bytes to the newest: a stream
    // would otherwise take fresh memory for every transfer for as long as the log grows, and each
    // fresh page costs a fault on the host controller's thread.
    static constexpr size_t kBulkInHeads = 64;
    // Replaces the observer; returns once no call to the one it replaces is still running. Not
    // from inside the observer.
    void SetObserver(Observer observer);

  private:
    UrbRecord* Find(uint64_t id);  // under mutex_
    // Keeps `head` as the data of `record`, a bulk IN too long to keep whole, in the storage of
    // the oldest head beyond kBulkInHeads, which gives its bytes up; under mutex_.
    void KeepHead(UrbRecord& record, std::span<const uint8_t> head);
    // Moves the oldest record out of the log (an in-flight one into cleared_in_flight_); under
    // mutex_.
    void DropOldest();
    // Drops the oldest records beyond max_records_; under mutex_.
    void Trim();
    // Shows a copy of `record` to the observer, and for `both` its completion right after. Called
    // with `lock` (on mutex_) held; gives it up for the call, so `record` may be gone afterwards.
    void Show(std::unique_lock<PlatformMutex>& lock, const UrbRecord& record, bool completion,
              bool both = false);
    // Shows `shown` (already a copy) as Show does.
    void ShowCopy(std::unique_lock<PlatformMutex>& lock, UrbRecord shown, bool completion,
                  bool both = false);

    mutable PlatformMutex mutex_{"bus traffic"};
    Clock& clock_;
    std::atomic<int> observer_calls_{0};  // calls running outside the lock
    std::deque<UrbRecord> records_;  // ids first_id_, first_id_ + 1, ...
    uint64_t first_id_ = 1;
    uint64_t next_id_ = 1;
    std::map<uint64_t, UrbRecord> cleared_in_flight_;  // cleared away before they completed
    std::deque<uint64_t> heads_;  // the records keeping a long bulk IN's first bytes, oldest first
    size_t bulk_in_kept_ = kDefaultBulkInKept;
    size_t max_records_ = kDefaultMaxRecords;
    Observer observer_;
};

}  // namespace platform
