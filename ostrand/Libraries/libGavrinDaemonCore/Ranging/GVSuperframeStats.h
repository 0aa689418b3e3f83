#pragma once
// The statistics of one point-to-share responder superframe, handed to a client object that
// takes them. Immutable: a private copy made at creation.

#include <memory>

#include "LumoRangingRecords.h"

class GVSuperframeStats {
public:
    explicit GVSuperframeStats(const lumo::ResponderSuperframeStats &stats);

    // Locks as long as this object lives.
    std::weak_ptr<const lumo::ResponderSuperframeStats> stats() const { return fStats; }

private:
    std::shared_ptr<const lumo::ResponderSuperframeStats> fStats;
};
