/*
 * Copies the record to shared storage, which stats() exposes weakly.
 */
#include "GVSuperframeStats.h"

GVSuperframeStats::GVSuperframeStats(const lumo::ResponderSuperframeStats &stats)
    : fStats(std::make_shared<const lumo::ResponderSuperframeStats>(stats)) {}
