#pragma once
// The range-enable options of a ranging request: a client's option dictionary (or a property
// list named by a preference) tunes the chip session of a request its caller has already filled
// with defaults.

#include "ServiceProvider/LumoServiceRequest.h"
#include "platform/value.h"

// Reads the option keys of the client framework, checks each value and group, and writes the
// accepted values into `params`, logging each. A key whose value is not a number, and a group
// missing a member, are skipped without a message. Fields written before a failure stay written;
// start_time, start_time_uncertainty, base_mac_addr and peer_addr are never touched.
// On the first failure, or without a dictionary, logs the rejection and returns false with an
// error of code 100 in `error` (when given) whose description names the offending value.
bool GVParseRangeEnableParameters(const platform::Dictionary *options, lumo::RangeEnableParameters &params,
                                  platform::ErrorValue *error);
