// A plain HTTP/1.0 GET to a server of the test on 127.0.0.1, for looking at
// what a started runtime server answers.
#pragma once

#include <map>
#include <string>

namespace test_support {

// The answer to GET http://127.0.0.1:<port><target>, status line and headers
// included; empty when nothing answers. Gives up reading after 10 s of silence.
std::string http_get(unsigned port, const std::string& target);

// The answer to the page a started shell opens: GET /?token=AUTH_TOKEN on the
// runtime server's PORT, both read from the server's environment; empty when
// either is missing or nothing answers.
std::string runtime_page(const std::map<std::string, std::string>& server_environment);

}  // namespace test_support
