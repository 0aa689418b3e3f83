/*
 * Builds the list of current outputs from the accessories fixture's model, one port per output
 * type, or an empty list without a model.
 */
#include "platform/audio_session.h"

#include "accessories_fixture.h"

namespace platform::audio {

std::vector<PortDescription> currentRouteOutputs() {
    std::vector<PortDescription> outputs;
    if (auto model = accessories_fixture::model()) {
        for (const std::string &type : model->audioOutputs) {
            outputs.push_back({type});
        }
    }
    return outputs;
}

} // namespace platform::audio
