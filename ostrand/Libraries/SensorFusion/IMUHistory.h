// The sensor-fusion manager's motion history: samples oldest first with their times beside them,
// readable by position. The manager's admission rule keeps the times strictly increasing. The
// queues keep their slots, so a full history takes each new sample without allocating.
#pragma once

#include <cstddef>

#include "SampleQueue.h"
#include "SensorFusionTypes.h"

class IMUHistory {
public:
    SampleQueue<LumoSensorFusion::IMUData> imuDataBuffer;
    SampleQueue<double> timeBuffer;

    void add(const LumoSensorFusion::IMUData &sample);
    // Throws std::runtime_error when the two queues have come apart.
    size_t size() const;
    bool empty() const { return size() == 0; }
    void popOldest();
    void clear();
};
