// The diagnostics host's side of a report extension: the reporter protocol and the controller
// base that reporter objects derive from, the identity of the component asked for, the host's
// temporary directory, the extension main routine, and the archive writer of the diagnostics
// support framework.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace platform::diagnostics {

struct ComponentIdentity {
    std::optional<std::string> type;
    std::optional<std::string> identifier;
};

// Opaque to the extension.
class Context {};

// What the host asks of a reporter, in this order: set-up, presence, attributes.
class Reporter {
public:
    virtual ~Reporter();
    virtual void setupWithContext(const Context &context) = 0;
    virtual bool isPresent() = 0;
    // Keys are strings; a null value stands for an attribute the component has but could not read.
    virtual void populateAttributes(Dictionary &attributes) = 0;
    virtual const ComponentIdentity &componentIdentity() const = 0;
};

// Base of the host's reporter objects: the identity the host sets before set-up.
class ReporterController {
public:
    virtual ~ReporterController();
    const ComponentIdentity &componentIdentity() const { return fIdentity; }
    void setComponentIdentity(ComponentIdentity identity) { fIdentity = std::move(identity); }

private:
    ComponentIdentity fIdentity;
};

// The folder the host gives the extension for its files; empty until the host sets it.
std::string temporaryDirectory();
void setTemporaryDirectory(std::string directory);

// "TYPE[:IDENTIFIER]": the identifier is whatever follows the first ':' (possibly empty); an
// empty TYPE is no type.
ComponentIdentity parseIdentity(std::string_view argument);

// One report as the host prints it: {"type", "identifier" (or null), "present", "attributes"}.
std::string reportLine(const ComponentIdentity &identity, bool present, const Dictionary &attributes);

// The principal class: one new object per report. It must also be a Reporter.
using PrincipalFactory = std::function<std::shared_ptr<ReporterController>()>;

// Each argument after the program name is an identity; for each, a new principal is given the
// identity, set up, asked for presence and attributes, and its line printed on standard output.
// 0 when every identity was answered; 2, with a usage line on standard error, without any
// identity; 1 when the principal is no reporter.
int extensionMain(int argc, char **argv, const PrincipalFactory &principal);

// A gzip-compressed ustar archive of regular files.
class MutableArchive {
public:
    static constexpr uint64_t kMaxFileSize = 64u << 20;
    static constexpr const char *kErrorDomain = "com.quenta.diagnostics.archive";

    static std::shared_ptr<MutableArchive> archive();

    // Takes a regular file (a symbolic link is not followed) of at most kMaxFileSize bytes; else
    // false, with `error` replaced by what went wrong.
    bool addURL(const std::string &path, std::optional<Value> &error);
    // Writes the archive to a new file "<directory>/<template>-XXXXXX<suffix>" readable by its
    // owner only and answers its path; on failure nothing is left behind.
    std::optional<std::string> archiveAsTempFileWithTemplate(const std::string &nameTemplate,
                                                             const std::string &directory, const std::string &suffix,
                                                             std::optional<Value> &error);

private:
    std::vector<std::string> fPaths;
};

} // namespace platform::diagnostics
