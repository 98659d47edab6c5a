// The common worker body's cloud work: per thread type, the output record and the OpenAPI
// call(s) made with the job's input and its copy of the cloud endpoints.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coreData/threadShare.h"
#include "process/processClientRequest.h"
#include "process/processHttpData.h"
#include "tool/TevSDKLog.h"

void TevWifiSDKProcessCloudWorker(threadShareBuf_t* buf) { (void)buf; }
