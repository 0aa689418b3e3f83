/*
 * Keeps samples and their times in two parallel queues that grow and shrink together. Removal
 * first calls size(), so queues of unequal length raise an exception instead of being trimmed
 * further.
 */
#include "IMUHistory.h"

#include <stdexcept>

void IMUHistory::add(const LumoSensorFusion::IMUData &sample) {
    timeBuffer.push_back(sample.time);
    imuDataBuffer.push_back(sample);
}

size_t IMUHistory::size() const {
    if (imuDataBuffer.size() != timeBuffer.size()) {
        throw std::runtime_error("IMU data buffer and time buffer have different sizes.");
    }
    return timeBuffer.size();
}

void IMUHistory::popOldest() {
    if (size() != 0) {
        imuDataBuffer.pop_front();
        timeBuffer.pop_front();
    }
}

void IMUHistory::clear() {
    if (size() != 0) {
        imuDataBuffer.clear();
        timeBuffer.clear();
    }
}
