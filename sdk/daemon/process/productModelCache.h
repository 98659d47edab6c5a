#pragma once
// The product model of each productKey, built once per product file version and shared by
// encode, decode and routing. A save through the product-file table builds a new model at its
// next use; so does a file that changed on disk (another inode, size or time), noticed at the
// next use outside the loop and at the loop's next pass.
#include <memory>

#include "process/dataPointCodec.h"

// The model of the productKey's stored file, or nullptr when there is no readable file (the
// same lines as TevWifiSDKGetProductJsonStr are logged).
std::shared_ptr<const productModel_t> TevWifiSDKGetProductModel(const char* productKey);
// The loop begins a pass: each stored file is looked at once per pass from now on (until
// TevWifiSDKEndProductModelPasses, when the loop ends; then again at every use).
void TevWifiSDKProductModelsNewPass(void);
void TevWifiSDKEndProductModelPasses(void);
// Drops every model (tests; the table's own saves and resets are noticed without it).
void TevWifiSDKForgetProductModels(void);
