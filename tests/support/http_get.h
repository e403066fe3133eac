// A plain HTTP/1.0 GET to a server of the test on 127.0.0.1, for looking at
// what a started runtime server answers.
#pragma once

#include <string>

namespace test_support {

// The answer to GET http://127.0.0.1:<port><target>, status line and headers
// included; empty when nothing answers. Gives up reading after 10 s of silence.
std::string http_get(unsigned port, const std::string& target);

}  // namespace test_support
