// Process-wide device facts, each computed on first use and cached for the life of the
// process, and a file-size helper.
#pragma once

#include "platform/device.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/value.h"

// The device-property question whose answer marks a platform that supports ranging.
inline constexpr const char *kGVSupportedPlatformQuestion = platform::kSupportedPlatformQuestion;

// The product type ("ProductType"), "?" without a usable answer.
std::string GVGetDeviceModelName();
// The serial queue "com.quenta.gavr.globalq".
std::shared_ptr<platform::DispatchQueue> GVGetGlobalQueue();
bool GVIsSupportedPlatform();
// True only for a boolean true answer to "InternalBuild".
bool GVIsInternalBuild();

// The rules beneath the cached facts, from a device-property answer.
std::string GVDeviceModelNameFromAnswer(const std::optional<platform::Value> &answer);
bool GVIsSupportedPlatformFromAnswer(const std::optional<platform::Value> &answer);
bool GVIsInternalBuildFromAnswer(const std::optional<platform::Value> &answer);

// The size of a file in bytes; no value when it cannot be opened. The path is used as given
// (callers resolve it under the state root).
std::optional<int64_t> getFileSize(const std::string &path);
