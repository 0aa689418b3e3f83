/*
 * Answers questions about displays from a fixture file. readFixture checks the file and builds a
 * Model, the cache hands that model out, and mainDisplayName and openFrameBuffer look things up in
 * it. A single refused field discards the model as a whole, so both functions then answer as if no
 * fixture existed.
 */
#include "platform/display.h"

#include <algorithm>
#include <map>

#include "platform/fixture.h"

namespace platform::display {
namespace {

constexpr const char *kFixtureName = "display";

struct Model {
    std::optional<std::string> mainDisplay;
    std::map<std::string, std::vector<std::pair<double, double>>> frameBuffers;
};

std::shared_ptr<const Model> readFixture() {
    auto value = fixture::read(kFixtureName);
    if (!value) {
        return nullptr;
    }
    fixture::Reader reader(kFixtureName);
    Model model;
    if (!value->isDictionary()) {
        reader.refuse("", "not an object");
    } else {
        for (const auto &[key, member] : *value->dictionary()) {
            if (key != "mainDisplay" && key != "frameBuffers") {
                reader.refuse(fixture::pointer("", key), "unknown key");
            }
        }
        model.mainDisplay = reader.string(*value, "mainDisplay", "");
        if (const Dictionary *buffers = reader.dictionary(*value, "frameBuffers", "")) {
            for (const auto &[name, buffer] : *buffers) {
                const std::string at = fixture::pointer("/frameBuffers", name);
                const Array *sizes = reader.array(buffer, "canvasSizes", at, true);
                // With canvasSizes read, the object must have exactly one member: {"canvasSizes":
                // [], "x": 1} has two and is refused. When sizes is null, array() has already
                // refused the field, and that first refusal is the one reported.
                if (!buffer.isDictionary() || buffer.dictionary()->size() != (sizes ? 1u : 0u)) {
                    reader.refuse(at, "not an object holding only \"canvasSizes\"");
                }
                // The entry is made even for an empty list, so such a buffer can be opened and has
                // no sizes.
                auto &out = model.frameBuffers[name];
                for (size_t i = 0; sizes && i < sizes->size(); ++i) {
                    const Array *pair = (*sizes)[i].array();
                    // Booleans are excluded explicitly, so [true, 2] is not taken as a size.
                    if (!pair || pair->size() != 2 || !(*pair)[0].isNumber() || (*pair)[0].isBool() ||
                        !(*pair)[1].isNumber() || (*pair)[1].isBool()) {
                        reader.refuse(fixture::pointer(at + "/canvasSizes", std::to_string(i)),
                                      "not a [width, height] pair");
                        break;
                    }
                    out.emplace_back(*(*pair)[0].doubleValue(), *(*pair)[1].doubleValue());
                }
            }
        }
    }
    if (!reader.finish()) {
        return nullptr;
    }
    return std::make_shared<const Model>(std::move(model));
}

fixture::Cache<Model> &cache() {
    static auto *c = new fixture::Cache<Model>(readFixture);
    return *c;
}

} // namespace

FrameBuffer::FrameBuffer(std::vector<std::pair<double, double>> canvasSizes) : fCanvasSizes(std::move(canvasSizes)) {}

std::optional<std::string> mainDisplayName() {
    auto model = cache().get();
    return model ? model->mainDisplay : std::nullopt;
}

std::shared_ptr<FrameBuffer> openFrameBuffer(const std::string &name) {
    // Holding the shared pointer keeps the model alive during the lookup, even if the cache drops
    // it meanwhile.
    auto model = cache().get();
    if (!model) {
        return nullptr;
    }
    auto it = model->frameBuffers.find(name);
    return it == model->frameBuffers.end() ? nullptr : std::make_shared<FrameBuffer>(it->second);
}

} // namespace platform::display
