/*
 * Serialises command records into the byte packets the chip receives. Most builders put a header
 * word and then the fields through PacketWriter, whose finish compares the bytes written with the
 * packet size and supplies the return code. The two config-parameter builders append to a vector
 * instead, since their length follows from their items. The order of the write calls is the wire
 * layout, with no alignment gaps, so moving a call moves a field.
 */
#include "InterfaceToLumo/LumoCommandPackets.h"

#include <algorithm>

#include "InterfaceToLumo/LumoHeader.h"
#include "LittleEndian.h"
#include "LumoLogging.h"

namespace Lumo {
namespace {

// Writes little-endian fields into a fixed span; a field that would not fit is not written,
// but the position still advances so that the overrun is reported.
class PacketWriter {
public:
    // Keeps a bare pointer to the caller's buffer, so the buffer must outlive the writer and a
    // vector must not be resized while one is in use.
    PacketWriter(uint8_t *data, size_t size) : fData(data), fSize(size) {}

    void u8(uint8_t v) { put(v, 1); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    // Copies all n bytes or none; a block that does not fit is never cut short.
    void bytes(const uint8_t *src, size_t n) {
        if (fits(n)) {
            std::copy(src, src + n, fData + fPos);
        }
        fPos += n;
    }

    // Compares the write position with the end of the packet.
    int finish(const char *builder) const {
        // The position passes the end only when some field was skipped, so the packet is
        // incomplete and the builder fails. Ending short is merely logged and still returns 0, the
        // rest staying zero.
        if (fPos > fSize) {
            logError("%s: Memory bounds of array exceeded.", builder);
            return 1;
        }
        if (fPos < fSize) {
            logDefault("%s: Memory bounds of array not reached. struct member not copied?", builder);
        }
        return 0;
    }

private:
    // The first test keeps the subtraction from wrapping once the position is past the end. With
    // size 10 and position 8, a 4-byte field fails since 4 > 2; the position becomes 12 and later
    // fields fail too.
    bool fits(size_t n) const { return fPos <= fSize && n <= fSize - fPos; }
    void put(uint64_t v, size_t n) {
        if (fits(n)) {
            lumo::bytes::writeLE(fData + fPos, v, n);
        }
        fPos += n;
    }

    uint8_t *fData;
    size_t fSize;
    size_t fPos = 0;
};

template <size_t N> PacketWriter zeroed(std::array<uint8_t, N> &packet) {
    packet.fill(0);
    return PacketWriter(packet.data(), packet.size());
}

uint32_t rangingCommand(RangingMessageId id) { return commandHeaderWord(GroupId::Ranging, static_cast<uint16_t>(id)); }

// Replaces any earlier contents with exactly four bytes, so what the caller appends starts at
// offset 4.
void putHeaderWord(std::vector<uint8_t> &packet, uint32_t word) {
    packet.assign(4, 0);
    lumo::bytes::writeLE(packet.data(), word);
}

} // namespace

int buildHelloCommandPacket(const std::array<uint8_t, kHelloVersionSize> &version,
                            std::array<uint8_t, kHelloCommandSize> &packet) {
    PacketWriter w = zeroed(packet);
    w.u32(rangingCommand(RangingMessageId::Hello));
    w.bytes(version.data(), version.size());
    const int result = w.finish("buildHelloCommandPacket");
    // The last packet byte is also the last version byte, and it is forced to zero so that the
    // string is terminated. A version using all 32 bytes loses its last one, with a log line but
    // no change to the result.
    if (packet[kHelloCommandSize - 1] != 0) {
        logDefault("%s: software version string was overrun.", "buildHelloCommandPacket");
        packet[kHelloCommandSize - 1] = 0;
    }
    return result;
}

int buildRangingConfigCommandPacket(const RangingConfigCommand &command, std::vector<uint8_t> &packet) {
    const size_t n = command.device_address_list.size();
    // Two to eight devices are accepted. Both refusals come before the packet is touched, so it
    // keeps its old contents.
    if (n >= 9) {
        logError("Too many devices in device list in ranging config command.");
        return 1;
    }
    if (n <= 1) {
        logError("Not enough devices in device list in ranging config command.");
        return 1;
    }
    // The fixed part is 4 header bytes, 8 for session and timing, 3 antenna masks, 7 zeros, the
    // count and the local index, 24 in all. Three addresses make 30 bytes.
    packet.assign(24 + 2 * n, 0);
    PacketWriter w(packet.data(), packet.size());
    w.u32(rangingCommand(RangingMessageId::RangingConfig));
    w.u16(command.session_id);
    w.u8(command.session_type);
    w.u8(command.session_role);
    w.u16(command.number_of_ranging_cycles);
    w.u16(command.ranging_interval);
    w.u8(command.tx_antenna_mask);
    w.u8(command.rx_antenna_mask);
    w.u8(command.rx_sync_search_antenna_mask);
    // These zeros fill offsets 15 to 21 and put the device count at offset 22.
    for (int i = 0; i < 7; ++i) {
        w.u8(0);
    }
    w.u8(static_cast<uint8_t>(n));
    w.u8(command.local_device_index);
    for (uint16_t address : command.device_address_list) {
        w.u16(address);
    }
    return w.finish("buildRangingConfigCommandPacket");
}

int buildRangingEnableCommandPacket(const RangingEnableCommand &command,
                                    std::array<uint8_t, kRangingEnableCommandSize> &packet) {
    PacketWriter w = zeroed(packet);
    w.u32(rangingCommand(RangingMessageId::RangingEnable));
    w.u16(command.session_id);
    w.u64(command.ranging_start_time_lumo_timebase);
    w.u32(command.sync_timeout_us);
    w.u32(command.security_config);
    return w.finish("buildRangingEnableCommandPacket");
}

int buildRangingDisableCommandPacket(const RangingDisableCommand &command,
                                     std::array<uint8_t, kRangingDisableCommandSize> &packet) {
    PacketWriter w = zeroed(packet);
    w.u32(rangingCommand(RangingMessageId::RangingDisable));
    w.u16(command.session_id);
    w.u8(command.reason);
    return w.finish("buildRangingDisableCommandPacket");
}

int buildGetConfigCommandPacket(const std::vector<ConfigParamId> &ids, std::vector<uint8_t> &packet) {
    // Layout is header, count byte, then one byte per id: three ids give 4 + 1 + 3 = 8 bytes.
    putHeaderWord(packet, rangingCommand(RangingMessageId::GetConfig));
    packet.push_back(static_cast<uint8_t>(ids.size() % 256));
    for (ConfigParamId id : ids) {
        packet.push_back(static_cast<uint8_t>(id));
    }
    return 0;
}

int buildSetConfigCommandPacket(const std::vector<ConfigItem> &items, std::vector<uint8_t> &packet) {
    // The item count and each value's length travel in one byte, hence the limit of 255 on both.
    if (items.size() > 255) {
        return 1;
    }
    putHeaderWord(packet, rangingCommand(RangingMessageId::SetConfig));
    packet.push_back(static_cast<uint8_t>(items.size()));
    for (const ConfigItem &item : items) {
        if (item.value.size() > 255) {
            // The packet already holds the header, the count and the earlier items at this point,
            // so its contents mean something only when 0 is returned.
            return 1;
        }
        // Each item is id, length, value; one item with a 2-byte value makes a packet of 4 + 1 + 4
        // = 9 bytes.
        packet.push_back(static_cast<uint8_t>(item.id));
        packet.push_back(static_cast<uint8_t>(item.value.size()));
        packet.insert(packet.end(), item.value.begin(), item.value.end());
    }
    return 0;
}

int buildSleepEnableCommandPacket(const SleepEnableCommand &command,
                                  std::array<uint8_t, kSleepEnableCommandSize> &packet) {
    PacketWriter w = zeroed(packet);
    w.u32(rangingCommand(RangingMessageId::SleepEnable));
    w.u8(command.sleepEnable);
    w.u8(command.secondFlag);
    w.u32(command.parameter);
    return w.finish("buildSleepEnableCommandPacket");
}

int buildTxPowerBackoffCommandPacket(const TxPowerBackoffCommand &command,
                                     std::array<uint8_t, kTxPowerBackoffCommandSize> &packet) {
    PacketWriter w = zeroed(packet);
    w.u32(rangingCommand(RangingMessageId::TxPowerBackoff));
    // The cast keeps the two's-complement bits: -5 goes out as 0xfb.
    w.u8(static_cast<uint8_t>(command.temperatureHi));
    w.u16(command.backoffHi);
    w.u8(static_cast<uint8_t>(command.temperatureLo));
    w.u16(command.backoffLo);
    return w.finish("buildTxPowerBackoffCommandPacket");
}

int buildMeasureTemperatureCommandPacket(std::array<uint8_t, kMeasureTemperatureCommandSize> &packet) {
    PacketWriter w = zeroed(packet);
    w.u32(rangingCommand(RangingMessageId::MeasureTemperature));
    return w.finish("buildMeasureTemperatureCommandPacket");
}

int buildLogRequestCommandPacket(uint8_t request, std::array<uint8_t, kLogRequestCommandSize> &packet) {
    PacketWriter w = zeroed(packet);
    // Debug and factory-test messages belong to other groups, so rangingCommand cannot build their
    // header.
    w.u32(commandHeaderWord(GroupId::Debug, static_cast<uint16_t>(DebugMessageId::LogRequest)));
    w.u8(request);
    return w.finish("buildLogRequestCommandPacket");
}

int buildLogConfigCommandPacket(uint16_t setting, std::array<uint8_t, kLogConfigCommandSize> &packet) {
    PacketWriter w = zeroed(packet);
    w.u32(commandHeaderWord(GroupId::Debug, static_cast<uint16_t>(DebugMessageId::LogConfig)));
    // Written as two single bytes because u16 would swap them: 0x1234 must go out as 12 34.
    w.u8(static_cast<uint8_t>(setting >> 8));
    w.u8(static_cast<uint8_t>(setting & 0xff));
    return w.finish("buildLogConfigCommandPacket");
}

int buildStopTest(std::array<uint8_t, kStopTestCommandSize> &packet) {
    PacketWriter w = zeroed(packet);
    w.u32(commandHeaderWord(GroupId::FactoryTest, static_cast<uint16_t>(FactoryTestMessageId::StopTest)));
    return w.finish("buildStopTest");
}

int buildTxCw(const TxCwCommand &command, std::array<uint8_t, kTxCwCommandSize> &packet) {
    PacketWriter w = zeroed(packet);
    w.u32(commandHeaderWord(GroupId::FactoryTest, static_cast<uint16_t>(FactoryTestMessageId::TxCw)));
    w.u8(command.a);
    w.u16(command.b);
    w.u16(command.c);
    w.u8(command.d);
    return w.finish("buildTxCw");
}

int buildTestTXCommand2Packet(const TestTX2Command &command, std::vector<uint8_t> &packet) {
    // The caller chooses the length. At 18, the final field would start at offset 17 and not fit,
    // so finish reports failure.
    packet.assign(command.packetLength, 0);
    PacketWriter w(packet.data(), packet.size());
    // The packet's field order differs from the record's.
    w.u32(commandHeaderWord(GroupId::FactoryTest, static_cast<uint16_t>(FactoryTestMessageId::TestTX2)));
    // The first four fields go out as a, c, d, b, at offsets 4, 5, 7 and 8.
    w.u8(command.a);
    w.u16(command.c);
    w.u8(command.d);
    w.u8(command.b);
    w.u16(command.e);
    w.u16(command.f);
    w.u32(command.g);
    w.u16(command.h);
    // Must be tested before finish, which would log the same line but return 0.
    if (command.packetLength > kTestTX2CommandSize) {
        // Unlike the other builders, a packet longer than its fields is a failure here.
        logDefault("%s: Memory bounds of array not reached. struct member not copied?", "buildTestTXCommand2Packet");
        return 1;
    }
    return w.finish("buildTestTXCommand2Packet");
}

} // namespace Lumo
