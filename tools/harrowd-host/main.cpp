// harrowd-host: a host computer and the pairing service in one. Checks a connection in at the
// factory service, sends one request and prints the reply as JSON.
//
//   harrowd-host [--timeout SECONDS] REQUEST
//   harrowd-host --tcp ADDRESS:PORT [--token-file FILE] [--timeout SECONDS] REQUEST
//
// REQUEST is `command TEXT`, `dict JSON` or `v1 NAME [JSON]`; over TCP also `query KEY`. JSON is
// the text itself, `-` for standard input or `@FILE` for a file's content, so that payloads larger
// than an argument can be. Exit 1 when no reply came.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "WLConversions.h"
#include "WLLog.h"
#include "WLMessaging.h"
#include "platform/brantle.h"
#include "platform/frame.h"
#include "platform/json.h"
#include "platform/rqm_remote.h"

namespace {

using platform::Dictionary;
using platform::UniqueFd;
using platform::Value;
using platform::plugin::WLMessageRequest;
using platform::plugin::WLMessageResponse;

constexpr const char *kUsage = "usage: harrowd-host [--tcp ADDRESS:PORT [--token-file FILE]] [--timeout SECONDS] "
                               "{command TEXT | dict JSON | v1 NAME [JSON] | query KEY}\n"
                               "       JSON is the text, - for standard input, or @FILE\n";

// A JSON payload's text is bounded well above what a frame can carry, so that a runaway input
// ends with a message rather than with all the memory.
constexpr size_t kMaxJsonText = 4 * size_t{platform::frame::kMaxPayload};

// Returns 2 so that main can hand it straight back as the exit status; 1 is for requests that were
// understood but could not be carried out.
int usage(const std::string &why) {
    std::fprintf(stderr, "harrowd-host: %s\n%s", why.c_str(), kUsage);
    return 2;
}

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// The JSON text an argument names: itself, standard input for "-", a file's content for "@FILE".
std::optional<std::string> jsonText(const std::string &argument) {
    // Neither mark can clash with inline JSON: no JSON text starts with @, and a lone - is no
    // value.
    if (argument != "-" && argument.rfind('@', 0) != 0) {
        return argument;
    }
    const bool fromStdin = argument == "-";
    const std::string name = fromStdin ? "standard input" : argument.substr(1);
    std::FILE *in = fromStdin ? stdin : std::fopen(name.c_str(), "rb");
    if (!in) {
        std::fprintf(stderr, "harrowd-host: %s: %s\n", name.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    bool tooLong = false;
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        // Checked before appending, so that text never grows past the limit.
        if (text.size() + n > kMaxJsonText) {
            tooLong = true;
            break;
        }
        text.append(buffer, n);
    }
    // The error flag must be read before fclose ends the stream. Standard input was not opened
    // here and so stays open.
    const bool failed = std::ferror(in) != 0;
    if (!fromStdin) {
        std::fclose(in);
    }
    if (tooLong) {
        std::fprintf(stderr, "harrowd-host: %s: more than %zu bytes\n", name.c_str(), kMaxJsonText);
        return std::nullopt;
    }
    if (failed) {
        std::fprintf(stderr, "harrowd-host: %s: cannot be read\n", name.c_str());
        return std::nullopt;
    }
    return text;
}

// Prints the reason for a failure itself, so callers only return their exit status. Valid JSON
// that is no object, such as [1], is refused too.
std::optional<Dictionary> jsonDictionary(const std::string &argument) {
    const auto text = jsonText(argument);
    if (!text) {
        return std::nullopt;
    }
    platform::json::Error error;
    auto value = platform::json::decode(*text, &error);
    if (!value || !value->dictionary()) {
        std::fprintf(stderr, "harrowd-host: not a JSON object: %s\n", error.message().c_str());
        return std::nullopt;
    }
    return *value->dictionary();
}

// Numbers without their archived widths, so that they print as plain JSON numbers.
Value plain(const Value &value) {
    // Arrays and dictionaries are rebuilt item by item, so numbers at every depth are replaced; a
    // value of another kind is returned as it came.
    if (value.isInteger()) {
        return Value(static_cast<long long>(*value.int64Value()));
    }
    if (value.isDouble()) {
        return Value(*value.doubleValue());
    }
    if (const auto *array = value.array()) {
        platform::Array out;
        for (const auto &item : *array) {
            out.push_back(plain(item));
        }
        return Value(std::move(out));
    }
    if (const auto *dictionary = value.dictionary()) {
        Dictionary out;
        for (const auto &[key, item] : *dictionary) {
            out.emplace(key, plain(item));
        }
        return Value(std::move(out));
    }
    return value;
}

// The reply as a plain value: an archived response is shown decoded.
Value shown(const Dictionary &reply) {
    // Bytes that do not decode are no error here: control falls through to the next form, and in
    // the end to the reply as it stands.
    if (const Value *serialized = reply.count("SerializedMessage") ? &reply.at("SerializedMessage") : nullptr;
        serialized && serialized->data()) {
        if (auto inner = harrowd::convertDataToDictionary(*serialized->data())) {
            return Value(*inner);
        }
    }
    if (reply.count(harrowd::kSerializedObjectKey)) {
        auto object =
            harrowd::OBKeyedUnarchiverRQM::unarchiveRQMObject(reply, platform::plugin::WLMessage::supportedClasses());
        if (!object) {
            object = harrowd::OBKeyedUnarchiverRQM::unarchiveDataToObject(
                reply.at(harrowd::kSerializedObjectKey).data()
                    ? std::optional(*reply.at(harrowd::kSerializedObjectKey).data())
                    : std::nullopt,
                platform::plugin::WLMessage::supportedClasses());
        }
        // Stays a default value when the object did not decode or is no response, so the version
        // is still shown.
        Value response;
        if (object) {
            if (const auto *r = std::get_if<WLMessageResponse>(&*object)) {
                response = Value(Dictionary{{"Name", Value(r->name())},
                                            {"StatusCode", Value(r->statusCode())},
                                            {"ResponseDict", Value(r->responseDict())}});
            }
        }
        return Value(Dictionary{{"Version", reply.at(harrowd::kVersionKey)}, {"Response", response}});
    }
    return Value(reply);
}

int print(const Dictionary &reply) {
    std::string error;
    // shown runs first because it unpacks the archived parts; plain then reaches the numbers
    // inside them.
    const auto text = platform::json::encode(plain(shown(reply)), &error);
    if (!text) {
        std::fprintf(stderr, "harrowd-host: the reply cannot be shown: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", text->c_str());
    return 0;
}

std::optional<UniqueFd> connectTcp(const std::string &where) {
    const auto colon = where.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    char *end = nullptr;
    // Port 0 marks a missing colon as well as a missing number. For localhost:80x the colon is at
    // 9, strtoul gives 80 and stops at x, so *end is not the terminator and the text is refused.
    const unsigned long port = colon == std::string::npos ? 0 : std::strtoul(where.c_str() + colon + 1, &end, 10);
    // The colon is tested first because end stays null without one. inet_pton takes only a dotted
    // IPv4 address here, so host names are refused.
    if (colon == std::string::npos || port == 0 || port > 65535 || *end != '\0' ||
        ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "harrowd-host: not ADDRESS:PORT: %s\n", where.c_str());
        return std::nullopt;
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::perror("harrowd-host: connect");
        return std::nullopt;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    // A peer that closes early then makes a write fail with an error that can be printed, instead
    // of ending the process by signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string tcp, tokenFile;
    std::chrono::seconds timeout(60);
    // Options come before the request, two words each. The first word without -- ends them, so a
    // lone - or later words beginning with -- belong to the request.
    while (!args.empty() && args.front().rfind("--", 0) == 0) {
        if (args.size() < 2) {
            return usage("missing value after " + args.front());
        }
        const std::string option = args[0], value = args[1];
        args.erase(args.begin(), args.begin() + 2);
        if (option == "--tcp") {
            tcp = value;
        } else if (option == "--token-file") {
            tokenFile = value;
        } else if (option == "--timeout") {
            timeout = std::chrono::seconds(std::strtoul(value.c_str(), nullptr, 10));
        } else {
            return usage("unknown option " + option);
        }
    }
    if (args.empty()) {
        return usage("no request");
    }
    harrowd::logInit(std::nullopt);
    const std::string kind = args[0];
    // At most one of the two is filled: command and dict set body, v1 sets v1, and query sets
    // neither because its key is read from args later.
    std::optional<Dictionary> body; // the version-0 dictionary, or the request's dictionary
    std::optional<WLMessageRequest> v1;
    // The count includes the kind itself, so command TEXT makes 2. A known kind with a wrong count
    // fails these tests and reaches the usage branch.
    if (kind == "command" && args.size() == 2) {
        body = Dictionary{{"Command", Value(args[1])}};
    } else if (kind == "dict" && args.size() == 2) {
        if (!(body = jsonDictionary(args[1]))) {
            return 2;
        }
    } else if (kind == "v1" && (args.size() == 2 || args.size() == 3)) {
        Dictionary request;
        if (args.size() == 3) {
            auto parsed = jsonDictionary(args[2]);
            if (!parsed) {
                return 2;
            }
            request = std::move(*parsed);
        }
        v1 = WLMessageRequest(args[1], std::move(request));
    } else if (kind == "query" && args.size() == 2 && !tcp.empty()) {
    } else if (kind == "command" || kind == "dict" || kind == "v1" || kind == "query") {
        return usage(); // a request of a known kind with the wrong arguments
    } else {
        return usage("not a request: " + kind);
    }

    if (tcp.empty()) {
        // query was refused above without --tcp, so when v1 is empty body is set and may be
        // dereferenced.
        const Dictionary request = v1 ? harrowd::OBKeyedArchiverRQM::archiveObjectToDict(*v1) : *body;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            std::perror("harrowd-host: socketpair");
            return 1;
        }
        UniqueFd host(ends[0]), daemonEnd(ends[1]);
        std::string error;
        // One end of the pair is handed over at check-in, and the request then goes out on the
        // other. The 5 seconds are for the check-in alone; the user's timeout is for the frames.
        if (!platform::brantle::checkIn(harrowd::kServiceName, daemonEnd.get(), std::chrono::seconds(5), &error)) {
            std::fprintf(stderr, "harrowd-host: cannot check in at %s: %s\n", harrowd::kServiceName, error.c_str());
            return 1;
        }
        // This process must drop its copy of the daemon's end. While it stayed open, the daemon
        // closing its side would not show as end of stream on host, and the read would wait for
        // its timeout.
        daemonEnd.reset();
        const auto payload = harrowd::convertDictionaryToData(request);
        if (!payload || !platform::frame::write(host.get(), *payload, timeout, &error)) {
            std::fprintf(stderr, "harrowd-host: the request did not go out: %s\n", error.c_str());
            return 1;
        }
        const auto frame = platform::frame::read(host.get(), timeout);
        // A read that fails and a payload that does not decode both end as no reply; the colon
        // below is printed only when there is an error text to follow it.
        const auto reply = frame.status == platform::frame::ReadResult::Status::Ok
                               ? harrowd::convertDataToDictionary(frame.payload)
                               : std::nullopt;
        if (!reply) {
            std::fprintf(stderr, "harrowd-host: no reply%s%s\n", frame.error.empty() ? "" : ": ", frame.error.c_str());
            return 1;
        }
        return print(*reply);
    }

    auto fd = connectTcp(tcp);
    if (!fd) {
        return 1;
    }
    namespace remote = platform::rqm::remote;
    // The token goes first on the connection, in a frame of its own, and no answer to it is
    // awaited before the request follows.
    if (!tokenFile.empty()) {
        std::string error;
        const auto token = harrowd::readTokenFile(tokenFile, &error);
        if (!token) {
            return usage(error);
        }
        if (!remote::sendFrame(fd->get(), {{harrowd::kTokenKey, Value(*token)}}, timeout)) {
            std::fprintf(stderr, "harrowd-host: the token did not go out\n");
            return 1;
        }
    }
    Dictionary message;
    if (kind == "command") {
        message = *body;
    } else if (kind == "dict") {
        // Here the dictionary travels encoded under SerializedMessage, the key that shown also
        // looks for in a reply; on the local path the encoded dictionary is the whole frame
        // payload.
        message = {{"SerializedMessage", Value(harrowd::convertDictionaryToData(*body).value_or(platform::Data()))}};
    } else if (kind == "v1") {
        message = harrowd::OBKeyedArchiverRQM::archiveObject(*v1);
    } else {
        // Only query is left; the checks above let no other kind through.
        message = {{"Query", Value(args[1])}};
    }
    std::string error;
    Dictionary reply;
    // The reply is read only after the message went out, since || stops at the first failure. Both
    // calls are given the full timeout and share error, so one message serves either failure.
    if (!remote::sendFrame(fd->get(), message, timeout, remote::kMaxFrameBytes, &error) ||
        remote::readFrame(fd->get(), reply, timeout, remote::kMaxFrameBytes, &error) != remote::ReadStatus::Ok) {
        std::fprintf(stderr, "harrowd-host: no reply: %s\n", error.c_str());
        return 1;
    }
    return print(reply);
}
