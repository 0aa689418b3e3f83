// The sensor-fusion manager's motion history: samples oldest first with their times beside them,
// readable by position. The manager's admission rule keeps the times strictly increasing.
#pragma once

#include <cstddef>
#include <deque>

#include "SensorFusionTypes.h"

class IMUHistory {
public:
    std::deque<LumoSensorFusion::IMUData> imuDataBuffer;
    std::deque<double> timeBuffer;

    void add(const LumoSensorFusion::IMUData &sample);
    // Throws std::runtime_error when the two queues have come apart.
    size_t size() const;
    bool empty() const { return size() == 0; }
    void popOldest();
    void clear();
};
