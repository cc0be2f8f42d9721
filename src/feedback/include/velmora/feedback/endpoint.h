#pragma once
// The rule for every endpoint the program sends to: https, or plain http to loopback only.
#include <string>

namespace velmora::feedback {

// True for an https URL, or an http URL whose host is 127.0.0.1, localhost or [::1]; false
// for anything else, an unparsable URL included. Nothing leaves the machine in clear.
bool endpoint_allowed(const std::string& url);

}  // namespace velmora::feedback
