// What the host reads out of a chip crash log, as pure functions over its bytes: the crash code,
// the section walk, the crash reason text and the memory regions of the core dump, and the core
// file header written in front of a core dump whose regions are known. Nothing here reads
// outside the log, whatever sizes the chip wrote into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Lumo::crashlog {

constexpr size_t kMaxLogSize = 2 * 1024 * 1024; // a crash log or a core dump
constexpr size_t kMaxRegionSize = 2 * 1024 * 1024;
constexpr size_t kMaxRegions = 64;
constexpr uint32_t kFirstNonFatalCrashCode = 64;

constexpr size_t kCrashCodeOffset = 12;
constexpr size_t kFirstSectionOffset = 32;
constexpr size_t kSectionHeaderSize = 16;
constexpr uint32_t kCrashStringTag = 0x43737472;
constexpr uint32_t kCrashStringVersion = 0x101;
constexpr size_t kCrashStringTextOffset = 20;
constexpr uint32_t kRegionsTag = 0x43636470;
constexpr uint32_t kRegionsVersion = 0x200;
constexpr size_t kRegionRecordSize = 20;

struct Section {
    uint64_t offset = 0; // from the start of the log
    uint32_t tag = 0;
    uint32_t version = 0;
    uint32_t size = 0; // of the whole section, its header included
};

// The crash code at offset 12; absent when the log is too short to hold it.
std::optional<uint32_t> crashCode(const std::vector<uint8_t> &log);

// The first section with the tag whose header starts at `from` or after, walking from section to
// section by their sizes. Only logs of at least 49 bytes are walked; a section size of 0, or one
// that carries the walk past the log, ends it.
std::optional<Section> findSection(const std::vector<uint8_t> &log, uint32_t tag, uint64_t from = kFirstSectionOffset);

struct CrashString {
    bool sectionFound = false;
    bool versionFound = false;
    std::string text; // empty when none could be read
};

// Absent (logged "crashLogSize is too small") for a log under 32 bytes.
std::optional<CrashString> extractCrashString(const std::vector<uint8_t> &log);

struct CoreDumpRegion {
    uint64_t address = 0;
    uint32_t length = 0;
    bool operator==(const CoreDumpRegion &) const = default;
};

// The regions of the first regions section of the expected version; empty when the section is
// missing, malformed, or announces a region over 2 MiB or more than 64 regions.
std::vector<CoreDumpRegion> extractCoreDumpRegions(const std::vector<uint8_t> &log);

// The core file header for the core's regions, laid out 32-bit for the AP core (0) and 64-bit
// for the DSP core (1); the core dump's bytes follow it as the regions' contents back to back.
std::vector<uint8_t> coreFileHeader(uint8_t core, const std::vector<CoreDumpRegion> &regions);

// The sum of the regions' lengths.
uint64_t regionsLength(const std::vector<CoreDumpRegion> &regions);

} // namespace Lumo::crashlog
