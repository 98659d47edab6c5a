/*
 * Hands all callers one process-lifetime set of counters, kept outside the per-run daemon state.
 */
#include "coreData/intakeCounts.h"

TevIntakeCounts& TevWifiSDKIntakeCounts() {
    static TevIntakeCounts counts;
    return counts;
}
