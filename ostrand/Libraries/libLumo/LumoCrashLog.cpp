/*
 * Reads fields out of a chip crash log held as little-endian bytes and builds the header that goes
 * in front of a core dump. Both extractors follow one path: findSection hops from section to
 * section and returns a Section that may still claim more bytes than the log has, so they test it
 * with holds before reading its body. u32At and u64At do no checking of their own. In the other
 * direction, coreFileHeader appends fields to a growing vector whose final size is also the file
 * offset of the first region.
 */
#include "LumoCrashLog.h"

#include "LittleEndian.h"
#include "LumoLogging.h"

namespace Lumo::crashlog {
namespace {

// One byte more than the 32 bytes ahead of the sections plus a 16-byte section header, in line
// with the strict comparison in findSection.
constexpr size_t kMinWalkedLogSize = 49;
constexpr size_t kRegionsFirstRecord = 16;
// The 16 bytes ahead of the records plus one record of 20, so a shorter section cannot hold a
// region.
constexpr size_t kMinRegionsSectionSize = 36;

// Offsets and sizes are 64-bit here: a section size near 4 GiB must end the walk, not wrap it.
bool holds(const std::vector<uint8_t> &log, uint64_t offset, uint64_t width) {
    // Subtracting after the first test avoids the wraparound that offset + width could suffer.
    // With a 100-byte log, offset 96 passes with width 4 and fails with width 5.
    return offset <= log.size() && width <= log.size() - offset;
}

uint32_t u32At(const std::vector<uint8_t> &log, uint64_t offset) {
    return lumo::bytes::readLE<uint32_t>(log.data() + offset);
}

uint64_t u64At(const std::vector<uint8_t> &log, uint64_t offset) {
    return lumo::bytes::readLE<uint64_t>(log.data() + offset);
}

void putU32(std::vector<uint8_t> &out, uint32_t value) {
    const size_t at = out.size();
    out.resize(at + 4);
    lumo::bytes::writeLE(out.data() + at, value);
}

void putU64(std::vector<uint8_t> &out, uint64_t value) {
    const size_t at = out.size();
    out.resize(at + 8);
    lumo::bytes::writeLE(out.data() + at, value);
}

void putZeros(std::vector<uint8_t> &out, size_t count) { out.resize(out.size() + count, 0); }

void putSegmentName(std::vector<uint8_t> &out) {
    static constexpr char kName[16] = "__TEXT";
    out.insert(out.end(), kName, kName + sizeof(kName));
}

} // namespace

std::optional<uint32_t> crashCode(const std::vector<uint8_t> &log) {
    if (!holds(log, kCrashCodeOffset, 4)) {
        return std::nullopt;
    }
    return u32At(log, kCrashCodeOffset);
}

std::optional<Section> findSection(const std::vector<uint8_t> &log, uint32_t tag, uint64_t from) {
    if (log.size() < kMinWalkedLogSize) {
        return std::nullopt;
    }
    uint64_t offset = from;
    // The comparison is strict, so a header that would end exactly at the log's end is not read.
    // In a 64-byte log an offset of 48 leaves 16 bytes, and the walk stops there.
    while (offset < log.size() && kSectionHeaderSize < log.size() - offset) {
        const Section section{offset, u32At(log, offset), u32At(log, offset + 8), u32At(log, offset + 12)};
        if (section.tag == tag) {
            return section;
        }
        // A zero size would leave the offset where it is and the loop would not end.
        if (section.size == 0) {
            break;
        }
        offset += section.size;
    }
    return std::nullopt;
}

std::optional<CrashString> extractCrashString(const std::vector<uint8_t> &log) {
    if (log.size() < kFirstSectionOffset) {
        logError("crashLogSize is too small");
        return std::nullopt;
    }
    CrashString result;
    const auto section = findSection(log, kCrashStringTag);
    if (!section) {
        return result;
    }
    result.sectionFound = true;
    if (section->version != kCrashStringVersion) {
        logError("Crash string section version mismatch. Expected: 0x%x Version in Crashlog: 0x%x", kCrashStringVersion,
                 section->version);
        return result;
    }
    result.versionFound = true;
    const uint64_t end = section->offset + section->size;
    if (!holds(log, section->offset, section->size)) {
        logError("Parsing error while extracting the crash string reason. crashlog size: %zu offset and section "
                 "size: %lu",
                 log.size(), static_cast<unsigned long>(end));
        return result;
    }
    // A section below 20 bytes has no room for text; both flags stay set and the text stays empty.
    // At size 28 the copy below takes 8 bytes.
    if (section->size < kCrashStringTextOffset) {
        return result;
    }
    const auto begin = log.begin() + static_cast<std::ptrdiff_t>(section->offset + kCrashStringTextOffset);
    result.text.assign(begin, begin + static_cast<std::ptrdiff_t>(section->size - kCrashStringTextOffset));
    logDefault("CrashString is: %s", result.text);
    return result;
}

std::vector<CoreDumpRegion> extractCoreDumpRegions(const std::vector<uint8_t> &log) {
    std::optional<Section> section = findSection(log, kRegionsTag);
    while (section && section->version != kRegionsVersion) {
        logError("CoredumpRegions version mismatch. Expected: 0x%x Version in Crashlog: 0x%x", kRegionsVersion,
                 section->version);
        // Searching on from the same offset would find this same section again without end.
        if (section->size == 0) {
            return {};
        }
        section = findSection(log, kRegionsTag, section->offset + section->size);
    }
    if (!section) {
        return {};
    }
    if (!holds(log, section->offset, section->size)) {
        logError("Parsing error while extracting the coredump regions. crashlog size: %zu offset and section size: "
                 "%lu",
                 log.size(), static_cast<unsigned long>(section->offset + section->size));
        return {};
    }
    if (section->size < kMinRegionsSectionSize) {
        return {};
    }
    std::vector<CoreDumpRegion> regions;
    // A trailing piece shorter than a record is ignored: size 60 gives records at 16 and 36, and
    // the last 4 bytes are left.
    for (uint64_t at = kRegionsFirstRecord; at + kRegionRecordSize <= section->size; at += kRegionRecordSize) {
        const uint64_t record = section->offset + at;
        const CoreDumpRegion region{u64At(log, record), u32At(log, record + 16)};
        if (region.length > kMaxRegionSize) {
            logError("Coredump region size is too large: %d", static_cast<int>(region.length));
            return {};
        }
        // Tested before the push, so 64 regions are accepted and a 65th discards the whole list.
        if (regions.size() == kMaxRegions) {
            logError("There are more coredump regions than expected in the crashlog");
            return {};
        }
        regions.push_back(region);
    }
    return regions;
}

uint64_t regionsLength(const std::vector<CoreDumpRegion> &regions) {
    uint64_t total = 0;
    for (const CoreDumpRegion &region : regions) {
        total += region.length;
    }
    return total;
}

std::vector<uint8_t> coreFileHeader(uint8_t core, const std::vector<CoreDumpRegion> &regions) {
    // The AP core's file is laid out 32-bit, the DSP core's 64-bit.
    struct Layout {
        std::vector<uint32_t> header; // before the two command fields
        size_t headerSize;
        uint32_t threadSize;
        uint32_t threadCount;
        uint32_t segmentCommand;
        uint32_t segmentSize;
        bool wide;
    };
    // The sizes must agree with what is written below. The thread command is 16 bytes plus its
    // count of 4-byte words (16 + 17 * 4 = 84, 16 + 68 * 4 = 288); a segment command is 8 + 16 +
    // four fields + 16, which is 56 with 4-byte fields and 72 with 8-byte ones.
    static const Layout kAP{{0xFEEDFACE, 12, 16, 4}, 28, 84, 17, 1, 56, false};
    static const Layout kDSP{{0xFEEDFACF, 0x0100000C, 13, 4}, 32, 288, 68, 0x19, 72, true};
    const Layout &layout = core == 0 ? kAP : kDSP;

    const auto count = static_cast<uint32_t>(regions.size());
    const uint32_t commandsSize = layout.threadSize + layout.segmentSize * count;
    std::vector<uint8_t> out;
    for (uint32_t field : layout.header) {
        putU32(out, field);
    }
    // The commands are the thread command and one segment command per region.
    putU32(out, count + 1);
    putU32(out, commandsSize);
    putZeros(out, layout.headerSize - out.size()); // flags, and the 64-bit layout's reserved word
    for (uint32_t field : {4u, layout.threadSize, 1u, layout.threadCount}) {
        putU32(out, field);
    }
    putZeros(out, layout.threadSize - 16);
    // The first region's bytes start right behind this header. Two AP regions give 28 + 84 + 2 *
    // 56 = 224, which is also the size of the returned vector.
    uint64_t fileOffset = layout.headerSize + commandsSize;
    for (const CoreDumpRegion &region : regions) {
        putU32(out, layout.segmentCommand);
        putU32(out, layout.segmentSize);
        putSegmentName(out);
        for (uint64_t field : {region.address, uint64_t{region.length}, fileOffset, uint64_t{region.length}}) {
            if (layout.wide) {
                putU64(out, field);
            } else {
                putU32(out, static_cast<uint32_t>(field));
            }
        }
        putZeros(out, 16);
        fileOffset += region.length;
    }
    return out;
}

} // namespace Lumo::crashlog
