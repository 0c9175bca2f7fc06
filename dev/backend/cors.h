#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace veltrin::dev {

// The origin of the desktop program's page, the one origin whose scripts may read the answers.
inline constexpr const char* kPageOrigin = "app://localhost";

// Adds the origin permission to an answer for a request from the page.
void allow_page_origin(const httplib::Request& req, httplib::Response& res);
// The answer to a preflight: every method and header the page sends.
void answer_preflight(const httplib::Request& req, httplib::Response& res);

}  // namespace veltrin::dev
