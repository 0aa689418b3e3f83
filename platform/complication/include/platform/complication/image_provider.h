// Full-colour image providers: the view class that draws a complication, named by a handle
// (its name and a factory), and a metadata dictionary of platform values and objects (readings).
// The view-class protocols the host drives are here too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "platform/complication/device.h"
#include "platform/object.h"
#include "platform/ui/color.h"
#include "platform/ui/view.h"
#include "platform/value.h"

namespace platform::complication {

class JVQFullColorImageProvider;

// The host's source of monochrome filters (opaque objects placed in layer filter lists) and of the
// accent colour.
class JVQMonochromeFilterProvider {
public:
    virtual ~JVQMonochromeFilterProvider() = default;
    virtual std::shared_ptr<const Object> filterForView(const ui::View &view, int64_t style, double fraction) = 0;
    virtual std::shared_ptr<const Object> filterForView(const ui::View &view, int64_t style) = 0;
    virtual ui::Color colorForView(const ui::View &view, bool accented) = 0;
};

class JVQMonochromeComplicationView {
public:
    virtual ~JVQMonochromeComplicationView() = default;
    virtual void transitionToMonochromeWithFraction(double fraction) = 0;
    virtual void updateMonochromeColor() = 0;
    virtual std::shared_ptr<JVQMonochromeFilterProvider> filterProvider() const = 0;
    virtual void setFilterProvider(std::weak_ptr<JVQMonochromeFilterProvider> provider) = 0;
};

// What a view class named by a full-colour image provider answers. The host makes it through its
// class's factory, then calls initFullColorImageViewWithDevice once.
class JVQFullColorImageView {
public:
    virtual ~JVQFullColorImageView() = default;
    // False when the view cannot be made.
    virtual bool initFullColorImageViewWithDevice(const std::shared_ptr<JVQDevice> &device) = 0;
    virtual void configureWithImageProvider(const JVQFullColorImageProvider &provider, int64_t reason) = 0;
    virtual void pauseLiveFullColorImageView() = 0;
    virtual void resumeLiveFullColorImageView() = 0;
    // The view to lay out and draw.
    virtual ui::View &fullColorView() = 0;
};

struct JVQViewClass {
    std::string name;
    std::function<std::shared_ptr<JVQFullColorImageView>()> make;
};

class JVQFullColorImageProvider : public Object {
public:
    using MetadataValue = std::variant<Value, std::shared_ptr<const Object>>;
    using Metadata = std::map<std::string, MetadataValue>;

    static std::shared_ptr<JVQFullColorImageProvider> fullColorImageProviderWithImageViewClass(JVQViewClass viewClass);
    std::string className() const override { return "JVQFullColorImageProvider"; }

    const JVQViewClass &imageViewClass() const { return fClass; }
    // None until set.
    const std::optional<Metadata> &metadata() const { return fMetadata; }
    void setMetadata(std::optional<Metadata> metadata) { fMetadata = std::move(metadata); }

    // The object under the key; null when missing or a value.
    std::shared_ptr<const Object> objectForKey(const std::string &key) const;
    // The value under the key; null when missing or an object.
    const Value *valueForKey(const std::string &key) const;

private:
    JVQViewClass fClass;
    std::optional<Metadata> fMetadata;
};

} // namespace platform::complication
