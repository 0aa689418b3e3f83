/*
 * Builds a round gauge once and then updates it in place for each new set of metadata.
 * Initialisation creates the subviews and constraints from metrics cached per device, and
 * configuration reads a direction and a masked flag, then changes texts, colours, constraint
 * constants and the arrow's rotation. Initialisation must have succeeded before configuration,
 * which uses the labels and constraints without checking them. Two layouts share the same
 * constraints: a large one for numbers of up to two characters and a smaller, raised one for
 * longer numbers.
 */
#include <cmath>

#include "CompassWindRichComplicationCircularView.h"
#include "DeviceMetricsCache.h"
#include "SkarnCompassComplicationUtilities.h"
#include "SkarnCompassFormatting.h"
#include "VYComplicationMetadata.h"
#include "platform/locale.h"

using namespace platform::complication;
using platform::ui::Color;
using platform::ui::Constraint;
using platform::ui::Label;
using A = platform::ui::Constraint::Attribute;
using R = platform::ui::Constraint::Relation;

namespace {

constexpr double kPi = 3.14159265358979323846;
const Color kWhite{1, 1, 1, 1};

WindViewMetrics buildWindMetrics(const JVQDevice &device) {
    const double s = device.screenScale();
    // The table is written in pixels and divided by the screen scale to give points: at scale 2
    // the pair (18, 20) becomes 9 and 10. The first two size arguments are passed as 0, so this
    // table has values for the last two alone.
    auto M = [&](double third, double fourth) { return JVQValueForDeviceMetrics(device, 0, 0, third / s, fourth / s); };
    WindViewMetrics m;
    m.northFontSize = M(18, 20);
    m.northBaseline = M(13, 15);
    m.largeFontSize = M(36, 40);
    m.reducedFontSize = M(29, 33);
    m.numberBaseline = M(48, 52);
    m.reducedNumberBaseline = M(44, 49);
    m.numberLeadingInset = M(16, 17);
    m.numberTrailingInset = M(16, 17);
    m.directionFontSize = M(18, 20);
    m.directionBaseline = M(67, 74);
    m.raisedDirectionBaseline = M(64, 70);
    return m;
}

platform::ui::Font windFont(double size) {
    return JVQFontSystemFont(size, platform::ui::kFontWeightSemibold, JVQRoundedFontDesignName);
}

std::shared_ptr<Label> whiteLabel(const std::string &text) {
    auto label = std::make_shared<Label>();
    label->setTextColor(kWhite);
    label->setText(text);
    return label;
}

// Counts UTF-16 units without converting the text. Continuation bytes (binary 10xxxxxx) are
// skipped, so each character counts once at its lead byte: "120" gives 3, a three-byte dash gives
// 1, and an emoji of four bytes gives 2. The input is taken to be valid UTF-8.
size_t utf16Length(const std::string &text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            units += (c >= 0xF0) ? 2 : 1; // four-byte sequences are surrogate pairs
        }
    }
    return units;
}

} // namespace

WindViewMetrics WindViewMetricsForDevice(const std::shared_ptr<const JVQDevice> &device) {
    // The local static is set up once even when several threads arrive together, and because it is
    // never destroyed, calls made during process exit still find it. A null device gets a record
    // of zeros from the cache.
    static auto *cache = new orlent::DeviceMetricsCache<WindViewMetrics>(buildWindMetrics); // never destroyed
    return cache->get(device);
}

Color CompassWindTealColor() { return Color::fromRGB255(64, 200, 224); }

bool CompassWindRichComplicationCircularView::initFullColorImageViewWithDevice(
    const std::shared_ptr<JVQDevice> &device) {
    // Refusing a null device before any subview is made leaves the view empty, and the caller
    // learns of it from the false result.
    if (!device) {
        return false;
    }
    fDevice = device;
    const WindViewMetrics m = WindViewMetricsForDevice(fDevice);
    fDueNorthLabel = whiteLabel("N");
    fDueNorthLabel->setFont(windFont(m.northFontSize));
    addSubview(fDueNorthLabel);
    fBackgroundView =
        std::make_shared<platform::ui::ImageView>(SkarnCompassComplicationImageNamed("Compass/Background"));
    addSubview(fBackgroundView);
    fArrowView = std::make_shared<platform::ui::ImageView>(SkarnCompassComplicationImageNamed("Compass/Arrow"));
    // The arrow takes its tint.
    fArrowView->setRenderingMode(platform::ui::ImageRenderingMode::Template);
    addSubview(fArrowView);
    fWindspeedLabel = whiteLabel("");
    addSubview(fWindspeedLabel);
    fWindDirectionLabel = std::make_shared<Label>();
    fWindDirectionLabel->setNumberOfLines(1);
    fWindDirectionLabel->setTextAlignment(platform::ui::TextAlignment::Center);
    fWindDirectionLabel->setFont(windFont(m.directionFontSize));
    fWindDirectionLabel->setAdjustsFontSizeToFitWidth(true);
    // Shrinking stops at 0.6 of the font size, so a 10-point text can go down to 6 points to fit
    // its width.
    fWindDirectionLabel->setMinimumScaleFactor(0.6);
    addSubview(fWindDirectionLabel);
    fNoDataLabel = whiteLabel("--");
    fNoDataLabel->setFont(JVQFontWithAlternativePunctuation(windFont(m.largeFontSize)));
    addSubview(fNoDataLabel);
    // Comes last because the constraints refer to the subviews created above.
    _addConstraints();
    return true;
}

void CompassWindRichComplicationCircularView::_addConstraints() {
    const WindViewMetrics m = WindViewMetricsForDevice(fDevice);
    // Makes, sets up and registers one constraint, and returns it so that those changed later can
    // be kept in fields. The priority is set before activation, so the constraint never takes
    // effect at a priority it should not have.
    auto add = [this](const std::shared_ptr<platform::ui::View> &item, A attribute, R relation, double constant,
                      double multiplier, bool active, float priority = Constraint::kRequired) {
        auto constraint = Constraint::make(item, attribute, relation, constant, multiplier);
        constraint->setPriority(priority);
        constraint->setActive(active);
        addConstraint(constraint);
        return constraint;
    };
    add(fDueNorthLabel, A::CenterX, R::Equal, 0, 1, true);
    add(fDueNorthLabel, A::FirstBaseline, R::Equal, m.northBaseline, 1, true);
    for (const auto &view : std::initializer_list<std::shared_ptr<platform::ui::View>>{fBackgroundView, fArrowView}) {
        add(view, A::CenterX, R::Equal, 0, 1, true);
        add(view, A::CenterY, R::Equal, 0, 1, true);
    }
    add(fWindspeedLabel, A::CenterX, R::Equal, 0, 1, true);
    // Priority 999 lies just under required, so these insets can give way where a required
    // constraint, such as the centring above, leaves no room.
    add(fWindspeedLabel, A::Leading, R::GreaterThanOrEqual, m.numberLeadingInset, 1, true, 999);
    add(fWindspeedLabel, A::Trailing, R::GreaterThanOrEqual, m.numberTrailingInset, 1, true, 999);
    add(fNoDataLabel, A::CenterX, R::Equal, 0, 1, true);
    add(fNoDataLabel, A::CenterY, R::Equal, 0, 1, true);
    add(fWindDirectionLabel, A::CenterX, R::Equal, 0, 1, true);
    // The width is a share of the container, not a fixed size: 0.51 of 84 points is about 42.8.
    add(fWindDirectionLabel, A::Width, R::Equal, 0, 0.51, true);
    fWindDirectionTop = add(fWindDirectionLabel, A::FirstBaseline, R::Equal, m.directionBaseline, 1, true);
    // Both vertical positions of the number start inactive, and configuration switches on the
    // baseline when there is a number to show.
    fWindspeedFirstBaseline = add(fWindspeedLabel, A::FirstBaseline, R::Equal, m.numberBaseline, 1, false);
    fWindspeedCenterY = add(fWindspeedLabel, A::CenterY, R::Equal, 0, 1, false);
}

void CompassWindRichComplicationCircularView::configureWithImageProvider(const JVQFullColorImageProvider &provider,
                                                                         int64_t) {
    const WindViewMetrics m = WindViewMetricsForDevice(fDevice);
    const std::optional<double> direction = orlent::metadataNumber(provider, CompassWindDirectionKey);
    const bool masked = orlent::metadataFlag(provider, CompassWindMaskedKey);
    const Color tint = masked ? CompassWindTealColor() : SkarnCompassAppTintColor();
    fArrowView->setTintColor(tint);
    fWindDirectionLabel->setTextColor(tint);
    // A missing direction wins over the masked flag, so a masked entry without one also shows the
    // dashes. The arrow goes back to zero rotation so that it does not keep the angle of an
    // earlier entry.
    if (!direction) {
        fNoDataLabel->setHidden(false);
        fWindspeedLabel->setHidden(true);
        fWindDirectionLabel->setHidden(true);
        fDueNorthLabel->setHidden(false);
        fArrowView->setRotation(0);
        return;
    }
    const platform::locale::NumberFormatter formatter(platform::locale::NumberFormatter::Style::None);
    // Masking replaces the displayed number alone; the arrow below still turns by the real
    // direction.
    const std::string text = formatter.stringFromNumber(masked ? 11 : *direction);
    fNoDataLabel->setHidden(true);
    fWindspeedLabel->setHidden(false);
    fWindspeedLabel->setText(text);
    // "11" has two units and keeps the large font, while "120" has three and takes the reduced
    // font with both baselines raised.
    const bool isLong = utf16Length(text) > 2;
    const auto font = windFont(isLong ? m.reducedFontSize : m.largeFontSize);
    // Fixed-width digits keep a changing number from shifting sideways; the placeholder does not
    // change and goes without them.
    fWindspeedLabel->setFont(masked ? font : JVQFontWithMonospacedNumbers(font));
    fWindspeedFirstBaseline->setConstant(isLong ? m.reducedNumberBaseline : m.numberBaseline);
    fWindDirectionLabel->setHidden(false);
    fWindDirectionLabel->setText("--");
    fWindDirectionTop->setConstant(isLong ? m.raisedDirectionBaseline : m.directionBaseline);
    // The centre constraint is released before the baseline is activated, since both fix the
    // number's vertical position and would conflict if active together.
    fWindspeedCenterY->setActive(false);
    fWindspeedFirstBaseline->setActive(true);
    // Converts degrees to radians with the sign turned: 90 gives -90 / 180 * pi, about -1.571. The
    // metadata reader has already rejected NaN and infinity.
    fArrowView->setRotation(-*direction / 180 * kPi);
}
