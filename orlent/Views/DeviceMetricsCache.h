// A process-wide metrics record of one view class, made for one device and that device's version
// and made again when a view asks with another device or the version has changed. The device is
// held weakly; the record is filled and copied out under the cache's lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "OrlentExport.h"
#include "platform/complication/device.h"

namespace orlent {

// How many metrics records the caches have made in this process.
ORLENT_EXPORT unsigned metricsBuildCount();
void countMetricsBuild();

template <class Record> class DeviceMetricsCache {
public:
    using Build = Record (*)(const platform::complication::JVQDevice &);
    explicit DeviceMetricsCache(Build build) : fBuild(build) {}

    Record get(const std::shared_ptr<const platform::complication::JVQDevice> &device) {
        if (!device) {
            return Record{};
        }
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fFilled || fDevice.lock() != device || fVersion != device->version()) {
            fDevice = device;
            fVersion = device->version();
            fRecord = fBuild(*device);
            fFilled = true;
            countMetricsBuild();
        }
        return fRecord;
    }

private:
    Build fBuild;
    std::mutex fMutex;
    std::weak_ptr<const platform::complication::JVQDevice> fDevice;
    int64_t fVersion = 0;
    bool fFilled = false;
    Record fRecord;
};

} // namespace orlent
