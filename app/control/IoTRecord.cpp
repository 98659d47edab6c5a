/*
 * Appends fault records to one process-wide list, created on first use and never deleted.
 */
#include "control/IoTRecord.h"

IoTRecord& IoTRecord::sharedInstance() {
    static auto* r = new IoTRecord();
    return *r;
}

void IoTRecord::addRecord(std::chrono::system_clock::time_point date, const std::string& information) {
    list_.push_back({date, information});
}
