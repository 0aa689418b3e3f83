// The compass's display texts: degrees, eight-point directions, combined heading and direction,
// incline, altitude with its units and accuracy, and degree-minute-second coordinates with their
// hemisphere labels, from the table "SkarnCompass" of the orlent bundle in the user's locale
// (read at each call), plus the two tint colours. Readings may be absent: a function then gives
// the uncalibrated text, the empty text or the unknown-coordinate text, as each says. A caller's
// number formatter replaces the built-in number texts where a function takes one.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "OrlentExport.h"
#include "VYReadings.h"
#include "platform/locale.h"
#include "platform/ui/color.h"

// Locates the bundle of the string table.
class ORLENT_EXPORT SkarnCompassUtilities {};

using SkarnCompassNumberFormatter = platform::locale::NumberFormatter;
// Component name -> {SkarnCompassLocationDMSKey: coordinate text, SkarnCompassLocationDirectionKey: label}.
using SkarnCompassLocationComponents = std::map<std::string, std::map<std::string, std::string>>;

ORLENT_EXPORT extern const char *const SkarnCompassLocationComponentLatitudeKey;
ORLENT_EXPORT extern const char *const SkarnCompassLocationComponentLongitudeKey;
ORLENT_EXPORT extern const char *const SkarnCompassLocationDMSKey;
ORLENT_EXPORT extern const char *const SkarnCompassLocationDirectionKey;

// (255, 85, 10) and (237, 38, 24).
ORLENT_EXPORT platform::ui::Color SkarnCompassAppTintColor();
ORLENT_EXPORT platform::ui::Color SkarnCompassBearingTintColor();

// The table's text for the key; the key itself when the table lacks it. The comment says what the
// text is for and takes no part in the lookup.
ORLENT_EXPORT std::string SkarnCompassLocalizedString(const std::string &key, const std::string &comment);
ORLENT_EXPORT std::string SkarnCompassFormattedUncalibrated();

ORLENT_EXPORT std::string SkarnCompassFormattedHeading(const VYHeading *heading, bool markInaccuracy,
                                                       const SkarnCompassNumberFormatter *formatter);
// The direction whose 45-degree sector holds the angle; NaN (or an infinite angle) gives the
// uncalibrated text.
ORLENT_EXPORT std::string SkarnCompassFormattedDirection(bool full, double angle);
ORLENT_EXPORT std::string SkarnCompassFormattedHeadingDirection(const VYHeading *heading);
ORLENT_EXPORT std::string SkarnCompassFormattedHeadingAndDirection(const VYHeading *heading, bool markInaccuracy,
                                                                   const SkarnCompassNumberFormatter *formatter);
ORLENT_EXPORT std::string SkarnCompassFormattedFullHeadingAndDirection(const VYHeading *heading, bool markInaccuracy,
                                                                       const SkarnCompassNumberFormatter *formatter,
                                                                       bool full);
ORLENT_EXPORT std::string SkarnCompassFormattedBearing(const VYBearing *bearing,
                                                       const SkarnCompassNumberFormatter *formatter);
ORLENT_EXPORT std::string SkarnCompassFormattedBearingDirection(const VYBearing *bearing);
ORLENT_EXPORT std::string SkarnCompassFormattedBearingAndDirection(const VYBearing *bearing,
                                                                   const SkarnCompassNumberFormatter *formatter);
ORLENT_EXPORT std::string SkarnCompassFormattedIncline(const VYIncline *incline,
                                                       const SkarnCompassNumberFormatter *formatter);
ORLENT_EXPORT std::string SkarnCompassFormattedAltitude(const VYAltitude *altitude,
                                                        const SkarnCompassNumberFormatter *formatter);
ORLENT_EXPORT std::string SkarnCompassFormattedAltitudeUnits();
ORLENT_EXPORT std::string SkarnCompassFormattedAltitudeAndUnits(const VYAltitude *altitude,
                                                                const SkarnCompassNumberFormatter *formatter);
ORLENT_EXPORT std::string SkarnCompassFormattedAltitudeAccuracy(const VYAltitude *altitude,
                                                                const SkarnCompassNumberFormatter *formatter);
ORLENT_EXPORT SkarnCompassLocationComponents SkarnCompassFormattedLocationComponentStrings(
    const VYLocation *location, bool seconds, const std::vector<std::string> &components);
// Empty for a name that is no component, with a reading.
ORLENT_EXPORT std::string SkarnCompassFormattedLocationAndDirectionForComponent(const VYLocation *location,
                                                                                bool seconds,
                                                                                const std::string &component);
