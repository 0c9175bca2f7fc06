/*
 * Lets scripts of the one page origin read the answers; other origins get no permission headers,
 * and the browser does the refusing.
 */
#include "backend/cors.h"

#include <httplib.h>

namespace veltrin::dev {

void allow_page_origin(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Origin") != kPageOrigin) return;
  res.set_header("Access-Control-Allow-Origin", kPageOrigin);
  res.set_header("Vary", "Origin");
}

// Sets no Access-Control-Allow-Origin, so a preflight passes only when allow_page_origin has also
// worked on the same response.
void answer_preflight(const httplib::Request& req, httplib::Response& res) {
  res.status = 204;
  if (req.get_header_value("Origin") != kPageOrigin) return;
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers",
                 "Authorization, Content-Type, X-Device-Timestamp, X-Device-Nonce, "
                 "X-Device-Signature, X-Backup-Client-Key, X-Backup-Client-Time, "
                 "X-Backup-Client-Nonce, X-Backup-Client-Signature, X-Challenge-Token");
  // The browser may reuse this permission for up to 600 seconds before it asks again.
  res.set_header("Access-Control-Max-Age", "600");
}

}  // namespace veltrin::dev
