#pragma once
// The product model of each productKey, built once per product file version and shared by
// encode, decode and routing. A file that changed on disk (another inode, size or time) or
// a save through the product-file table builds a new model at its next use.
#include <memory>

#include "process/dataPointCodec.h"

// The model of the productKey's stored file, or nullptr when there is no readable file (the
// same lines as TevWifiSDKGetProductJsonStr are logged).
std::shared_ptr<const productModel_t> TevWifiSDKGetProductModel(const char* productKey);
// Drops every model (tests; the table's own saves and resets are noticed without it).
void TevWifiSDKForgetProductModels(void);
