// What the platform's tests can see of a filter's BDA state, beyond what a graph can ask.
#pragma once

#include "ks.h"

namespace platform {

// The topology between the pin pair has been created (BdaCreateTopology) on the filter.
bool BdaTopologyCreated(PKSFILTER filter, ULONG input_pin_id, ULONG output_pin_id);
// The filter is between BdaStartChanges and BdaCommitChanges.
bool BdaChangesPending(PKSFILTER filter);

}  // namespace platform
