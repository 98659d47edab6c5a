#pragma once
// Product description files: one record per productKey in use, the stored files under
// "<cache>/productFile/<site host>/<productKey>.json" with one "ETags.json" per site
// folder, and the periodic refresh. Daemon thread only. Folders and files that are not this
// user's own (or are links) are neither read nor written.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

struct productFileNode_t {
    int fileLen;
    uint32_t sitePort;
    uint8_t definedDataPoint;
    char siteDomain[128 + 1];
    char productKey[32 + 1];
    char productName[128 + 1];
    char ETag[64 + 1];
    time_t lastUpdateTime;
    productFileNode_t* next;
    // A download was started for this record in this run.
    uint8_t downloadStarted;
    // The table's own bookkeeping: the list's back link, the order of insertion, whether the
    // record waits to be looked at (its key's use changed), and the first fetch of a product
    // the user holds and has no file of: tried at once, then again after a back-off that
    // doubles from 2 s up to the refresh's cadence until a file is stored.
    productFileNode_t* prev;
    uint64_t seq;
    uint8_t useQueued;
    uint8_t firstFetchWanted;
    time_t firstFetchAt;  // whole seconds of the monotonic clock
    int firstFetchBackoff;  // 0 before the first try
};

struct productFileSite_t {
    std::string domain;
    int port = 80;
};

// What the table needs from the rest of the daemon (clients, devices, workers, network
// state). The loop fills these in; tests set their own. Unset members mean "no".
struct productFileHooks_t {
    // Refresh may run: a client exists, one is in front, network enabled, Internet reachable.
    std::function<bool()> canRefresh;
    // True on a free Wi-Fi network (the shorter refresh interval applies).
    std::function<bool()> isFreeWifi;
    // The productKey is used by a local device, a cloud device or a sub-device.
    std::function<bool(const char* productKey)> isProductKeyInUse;
    // Only records of devices the user does not hold use the productKey: the work for it
    // (download, save, pushes) is charged to the pool of unknown senders.
    std::function<bool(const char* productKey)> isProductKeyOfStrangers;
    // A device the user holds uses the productKey: bound to the account (a cloud device), or a
    // local device in session, subscribed or logged in to before.
    std::function<bool(const char* productKey)> isProductKeyHeld;
    // The three are asked only of the records whose key's use changed (see
    // TevWifiSDKProductKeyUseChanged) and of a few others a pass in turn, never of the whole table.
    // Number of product-file download workers in the worker list.
    std::function<int()> productFileWorkerCount;
    // Sites of the distinct cloud settings among the clients (used while a product's site is unknown).
    std::function<std::vector<productFileSite_t>()> cloudSiteList;
    // Starts one download worker (If-None-Match: eTag when not empty); false when none started.
    std::function<bool(const char* domain, int port, const char* productKey, const char* eTag)> startDownload;
    // A download worker of the productKey has not ended yet.
    std::function<bool(const char* productKey)> isDownloadRunning;
    // After a save whose product name changed: the device-list pushes (2001) and the
    // sub-device list pushes (2002) of gateways with sub-devices of this product.
    std::function<void(const char* productKey)> notifyProductNameChanged;
    // Push 2004 with the saved file's full path.
    std::function<void(const char* productKey, const char* productFilePath)> notifyDeviceDatapointChanged;
};

// Settings: the daemon's file cache path and the default product site host and port. Unset,
// they follow the daemon's -fileCachePath and its default cloud-service settings.
void TevWifiSDKSetProductFileSettings(const char* fileCachePath, const char* defaultSiteHost,
                                      int defaultSitePort = 80);
void TevWifiSDKSetProductFileHooks(const productFileHooks_t& hooks);
// Frees every record and clears the hooks (daemon stop, test tear-down); ETags waiting to be
// written are written or handed to their writer (given at most a second to land), and the
// next use reads the files again.
void TevWifiSDKFreeAllProductFileNodes(void);
// The daemon stop's name for the same.
void TevWifiSDKDeleteAllProductFiles(void);

// Creates "<cache>/productFile/"; 0 or -1. The path itself is TevWifiSDKGetProductFileFolder.
int TevWifiSDKCreateProductFileFolder(void);
const char* TevWifiSDKGetProductFileFolder(void);

// A new record, or one met again: looked at in the next refresh pass.
void TevWifiSDKInsertProductFileNode(const char* productKey);
// Something that decides whether the productKey is in use or held changed (a device record
// came, went, or gained or lost its session, subscription, passcode or binding): its record
// is looked at in the next refresh pass, freed when unused, fetched at once when held and
// without a file. Records nobody tells of are looked at a few a pass in turn.
void TevWifiSDKProductKeyUseChanged(const char* productKey);
productFileNode_t* TevWifiSDKGetProductFileNode(const char* productKey);
productFileNode_t* TevWifiSDKGetProductFileList(void);
// The stored file as a new NUL-terminated text (malloc; caller frees), or nullptr.
char* TevWifiSDKGetProductJsonStr(const char* productKey);
bool TevWifiSDKIsProductFileExist(const char* productKey);
// Full path of the product's file (its site folder, or the default site's), "" for a bad key.
std::string TevWifiSDKGetProductFilePath(const char* productKey);
void TevWifiSDKGetProductName(const char* productKey, char* productName);
bool TevWifiSDKDefinedDataPoint(const char* productKey);
// 0 when saved, -1 otherwise.
int TevWifiSDKSaveProductFile(const char* productKey, const char* productFileContent, const char* httpETag,
                              const char* siteDomain, int sitePort);
// The refresh, once a pass. Records whose productKey nothing uses are freed, and with them the
// site's error document stored for the key and its ETag (real products' files stay); keys an
// earlier run left in the ETags files or as the folders' files go the same way, a few a pass,
// a minute into the run. Temporary files of writes a kill cut short are removed when a folder
// is first read in the process.
void TevWifiSDKAutoUpdateProductFile(void);
// Moves on with every save, settings change and reset of the table (product models follow it).
std::uint64_t TevWifiSDKProductFileGeneration(void);

// ETags.json of a site folder as the file holds it: an empty object when missing, nullptr when
// unreadable or not JSON.
cJSON* getJsonETagFromFile(const char* siteDomain);
// Sets the productKey's ETag in the site's ETags, read from its file (whatever its size) once
// and kept. The file is written at once while it is small; a large one at most every few
// seconds by a writer of its own, which the loop never waits for (the refresh pass and the
// table's reset hand it what waits). A write's lines are charged to whoever caused its
// changes, the pool only when nobody else did. 0, or -1 when a write failed.
int saveJsonETagToFile(const char* siteDomain, const char* productKey, const char* eTag);

// Tests: `probe` is called by an ETags writer before each write it makes off the loop.
void TevWifiSDKSetETagsWriteProbe(void (*probe)(const char* path));

// Helpers on a product file text.
bool TevWifiSDKGetProductNameFromJson(const char* jsonStr, char* productName, size_t size);
bool TevWifiSDKIsProductJsonDefined(const char* jsonStr);
bool TevWifiSDKIsNotSiteError10003(const char* jsonStr);
// "ui" printed as compact JSON (malloc; caller frees), or nullptr.
char* TevWifiSDKGetProductUI(const char* jsonStr);

// Plain-name checks for values that end up in a file path.
bool TevWifiSDKIsPlainProductKey(const char* productKey);
bool TevWifiSDKIsPlainSiteHost(const char* host);
