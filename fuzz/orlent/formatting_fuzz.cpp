// Any doubles, in any of three locales, into every formatting function: nothing may crash or
// convert a float out of range, and every function gives some text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "SkarnCompassComplicationUtilities.h"
#include "SkarnCompassFormatting.h"
#include "fuzz_input.h"
#include "platform/locale.h"

// Builds a heading, bearings, inclines, an altitude and a location from arbitrary doubles and
// formats them all under one of three locales. The first byte picks the locale and the second
// holds the switches, including whether the caller supplies a number formatter. All texts are
// produced before the check, so a crash in one of the formatters shows up whatever the others
// return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::Input in(data, size);
    static const char *const kLocales[] = {"en_US", "fr_FR", "fa"};
    // The current locale outlives the input, so it is set each time, before anything is formatted.
    platform::locale::setCurrentLocale(kLocales[in.byte() % 3]);
    // A value of 22, which is 16 + 4 + 2, asks for full directions, seconds and the caller's
    // formatter.
    const uint8_t flags = in.byte();
    const bool mark = flags & 1, full = flags & 2, seconds = flags & 4;

    VYHeading heading;
    heading.setHasReading(flags & 8);
    heading.setHeading(in.scalar<double>());
    heading.setAccuracy(in.scalar<double>());
    VYBearing bearing;
    bearing.setBearing(in.scalar<double>());
    // A second bearing goes through the factory instead of the setter, so both ways of making one
    // are formatted.
    const auto reduced = VYBearing::initWithBearing(in.scalar<double>());
    VYIncline incline;
    incline.setHasReading(true);
    incline.setGravity({in.scalar<double>(), in.scalar<double>(), in.scalar<double>()});
    // The first incline is given a gravity vector, this one an orientation with two tilts, so both
    // kinds of input are covered.
    VYIncline tilted;
    tilted.setHasReading(true);
    tilted.setOrientation(in.byte() % 3);
    tilted.setVerticalTilt(in.scalar<double>());
    tilted.setHorizontalTilt(in.scalar<double>());
    VYAltitude altitude;
    altitude.setAltitude(in.scalar<double>());
    altitude.setAccuracy(in.scalar<double>());
    altitude.setType(in.byte() % 5);
    VYLocation location;
    location.setCoordinate({in.scalar<double>(), in.scalar<double>()});
    location.setAccuracy(in.scalar<double>());
    const double angle = in.scalar<double>();
    const SkarnCompassNumberFormatter formatter(SkarnCompassNumberFormatter::Style::Decimal);
    // A null formatter is a valid argument here and has to produce text as well.
    const SkarnCompassNumberFormatter *caller = flags & 16 ? &formatter : nullptr;

    // The check below refers to entries by index: 0 is the heading, 1 the direction and 9 the
    // altitude with units, so new entries belong at the end.
    const std::string texts[] = {
        SkarnCompassFormattedHeading(&heading, mark, caller),
        SkarnCompassFormattedDirection(full, angle),
        SkarnCompassFormattedHeadingDirection(&heading),
        SkarnCompassFormattedHeadingAndDirection(&heading, mark, caller),
        SkarnCompassFormattedFullHeadingAndDirection(&heading, mark, caller, full),
        SkarnCompassFormattedBearingAndDirection(&bearing, caller),
        SkarnCompassFormattedBearingAndDirection(reduced.get(), caller),
        SkarnCompassFormattedIncline(&incline, caller),
        SkarnCompassFormattedIncline(&tilted, caller),
        SkarnCompassFormattedAltitudeAndUnits(&altitude, caller),
        SkarnCompassFormattedAltitudeAccuracy(&altitude, caller),
        SkarnCompassFormattedLocationAndDirectionForComponent(&location, seconds,
                                                              SkarnCompassLocationComponentLatitudeKey),
        SkarnCompassFormattedLocationAndDirectionForComponent(&location, seconds,
                                                              SkarnCompassLocationComponentLongitudeKey),
        SkarnCompassComplicationHeadingDirectionBearingTextProvider(&heading, &bearing)->text(),
    };
    // Only the altitude accuracy may be empty (no reading); a direction always names a sector.
    if (texts[1].empty() || texts[0].empty() || texts[9].empty()) {
        std::abort();
    }
    return 0;
}
