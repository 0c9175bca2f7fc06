#pragma once

namespace httplib {
struct Request;
}

namespace veltrin::dev {

// Shuts the plain-HTTP connection that carried `req` down in both directions, so the client sees
// the connection end without any answer. False when the connection was not found.
bool drop_connection(const httplib::Request& req);

}  // namespace veltrin::dev
