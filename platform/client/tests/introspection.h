// What busctl shows of an object on a bus, and what the committed XML declares, in one form:
// "<member> <in signature> <out signature> <flags>" per method, sorted.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace platform::client::bustest {

// busctl's view of an object: "<member> <in signature> <out signature> <flags>" per method.
inline std::vector<std::string> busctlMethods(const std::string &address, const std::string &service,
                                              const std::string &path, const std::string &interface) {
    const std::string command =
        "busctl --address='" + address + "' introspect " + service + " " + path + " " + interface + " 2>&1";
    std::vector<std::string> out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string name, type, in, result, flags;
        fields >> name >> type >> in >> result >> flags;
        if (type == "method") {
            out.push_back(name + " " + in + " " + result + " " + flags);
        }
    }
    ::pclose(pipe);
    std::sort(out.begin(), out.end());
    return out;
}

// The same from the committed XML.
inline std::vector<std::string> xmlMethods(const std::string &file) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file((std::string(OSTRAND_CLIENT_DBUS_DIR) + "/" + file).c_str())) << file;
    std::vector<std::string> out;
    for (const auto &method : doc.child("node").child("interface").children("method")) {
        std::string in, outSig;
        for (const auto &arg : method.children("arg")) {
            (std::string(arg.attribute("direction").value()) == "out" ? outSig : in) += arg.attribute("type").value();
        }
        std::string flags = "-";
        for (const auto &annotation : method.children("annotation")) {
            if (std::string(annotation.attribute("name").value()) == "org.freedesktop.DBus.Method.NoReply") {
                flags = "no-reply";
            }
        }
        out.push_back("." + std::string(method.attribute("name").value()) + " " + (in.empty() ? "-" : in) + " " +
                      (outSig.empty() ? "-" : outSig) + " " + flags);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace platform::client::bustest
