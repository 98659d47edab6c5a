#pragma once
// Installs the product-file table's hooks for a daemon run (called at daemon start; the stop
// clears them with the table).

// True when a local device, a sub-device or a cloud device uses the product key.
bool TevWifiSDKIsProductKeyInUse(const char* productKey);
// True when only local records the user does not hold (no session, no subscriber, never
// logged in to) use the product key: no sub-device, no cloud device, no held record.
bool TevWifiSDKIsProductKeyOfStrangers(const char* productKey);
// True when a device the user holds uses the product key: a cloud device, or a local record in
// session, subscribed or logged in to before.
bool TevWifiSDKIsProductKeyHeld(const char* productKey);
void TevWifiSDKInstallProductFileHooks(void);
