/*
 * Turns the accessories fixture into a Model that callers share read-only. model asks a
 * process-wide cache, which is given readFixture as its loader, and readFixture hands parse to the
 * fixture code. parse walks the sections of the file and fills the Model in place, sending both
 * sections keyed by identifier through readDevices. An entry that fails onlyKeys is left out and
 * the walk goes on with the next one.
 */
#include "accessories_fixture.h"

#include "fixture_fields.h"
#include "platform/fixture.h"

namespace platform::accessories_fixture {
namespace {

constexpr const char *kFixtureName = "accessories";

// Serves hidDevices and powerSources, whose entries have the same shape. A section that cannot be
// read as a dictionary adds nothing to out.
void readDevices(fixture::Reader &reader, const Value &file, const char *key, std::map<std::string, Device> &out) {
    const Dictionary *devices = reader.dictionary(file, key, "");
    if (!devices) {
        return;
    }
    for (const auto &[identifier, entry] : *devices) {
        const std::string at = fixture::pointer(std::string("/") + key, identifier);
        if (!fixture::onlyKeys(reader, entry, at, {"serialNumber", "reports", "information"})) {
            continue;
        }
        Device device;
        device.serialNumber = reader.string(entry, "serialNumber", at);
        if (const Dictionary *reports = reader.dictionary(entry, "reports", at)) {
            for (const auto &[number, text] : *reports) {
                // The report number is parsed from the key text: "12" is stored under 12, while
                // "300" is past the limit and refused. Only the bad report is skipped; the device
                // keeps its others.
                auto report = fixture::integerKey(number, 255);
                if (!report || !text.isString()) {
                    reader.refuse(fixture::pointer(at + "/reports", number),
                                  "not a report number from 0 to 255 with its text");
                    continue;
                }
                device.reports[*report] = *text.string();
            }
        }
        if (const Dictionary *information = reader.dictionary(entry, "information", at)) {
            device.information = *information;
        }
        out[identifier] = std::move(device);
    }
}

void parse(fixture::Reader &reader, const Value &file, Model &model) {
    if (fixture::onlyKeys(reader, file, "", {"connected", "hidDevices", "powerSources", "audioRoute"})) {
        if (const Array *connected = reader.array(file, "connected", "")) {
            // File order is kept, and the accessory registry hands out connection IDs in that
            // order.
            for (size_t i = 0; i < connected->size(); ++i) {
                const Value &entry = (*connected)[i];
                const std::string at = fixture::pointer("/connected", std::to_string(i));
                if (!fixture::onlyKeys(reader, entry, at, {"modelNumber", "serialNumber", "information"})) {
                    continue;
                }
                ConnectedAccessory accessory;
                accessory.modelNumber = reader.string(entry, "modelNumber", at);
                accessory.serialNumber = reader.string(entry, "serialNumber", at);
                if (const Dictionary *information = reader.dictionary(entry, "information", at)) {
                    accessory.information = *information;
                }
                model.connected.push_back(std::move(accessory));
            }
        }
        readDevices(reader, file, "hidDevices", model.hidDevices);
        readDevices(reader, file, "powerSources", model.powerSources);
        // Without an audioRoute, audioOutputs stays empty.
        if (const Value *route = file.find("audioRoute")) {
            if (fixture::onlyKeys(reader, *route, "/audioRoute", {"outputs"})) {
                if (const Array *outputs = reader.array(*route, "outputs", "/audioRoute", true)) {
                    for (size_t i = 0; i < outputs->size(); ++i) {
                        if (const std::string *type = (*outputs)[i].string()) {
                            model.audioOutputs.push_back(*type);
                        } else {
                            reader.refuse(fixture::pointer("/audioRoute/outputs", std::to_string(i)),
                                          "not a port type");
                        }
                    }
                }
            }
        }
    }
}

std::shared_ptr<const Model> readFixture() { return fixture::readModel<Model>(kFixtureName, parse); }

} // namespace

std::shared_ptr<const Model> model() {
    // Allocated once and never deleted, so a thread still running at exit can use it. The shared
    // pointer returned keeps a caller's model alive for as long as the caller holds it.
    static auto *cache = new fixture::Cache<Model>(readFixture);
    return cache->get();
}

} // namespace platform::accessories_fixture
