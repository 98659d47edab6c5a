#pragma once
// The fault records of the purifier shown: kept in memory only, oldest first, each
// {"dateTime": time made (seconds since the epoch, wall clock), "information": fault name}.
// Main thread only.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct IoTFaultRecord {
    std::chrono::system_clock::time_point dateTime;
    std::string information;
};

class IoTRecord {
public:
    static IoTRecord& sharedInstance();
    void addRecord(std::chrono::system_clock::time_point date, const std::string& information);
    void clearAllRecord() { list_.clear(); }
    // A snapshot: later changes do not reach it.
    std::vector<IoTFaultRecord> recordedList() const { return list_; }
    std::int64_t recordedCount() const { return static_cast<std::int64_t>(list_.size()); }

private:
    std::vector<IoTFaultRecord> list_;
};
