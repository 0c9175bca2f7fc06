#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "storage/object_store.h"
#include "storage/service_error.h"
#include "storage/storage_standin.h"

// The service's XML documents, as far as the stand-in sends or reads them.
namespace veltrin::dev::xml {

std::string escape(std::string_view text);

std::string error(const ServiceError& error, std::string_view request_id, std::string_view host_id);

struct ListQuery {
  std::string bucket;
  std::string prefix;
  std::string marker;
  std::size_t max_keys;
};
std::string list_result(const ListQuery& query, const ListPage& page);

std::string initiate_result(std::string_view bucket, std::string_view key,
                            std::string_view upload_id);
std::string complete_result(std::string_view bucket, std::string_view key, std::string_view etag);

// The parts of a <CompleteMultipartUpload> body, in document order.
std::expected<std::vector<PartRef>, ServiceError> parse_complete(std::string_view body);

// "2024-01-02T03:04:05.000Z", as listings show times.
std::string iso8601(std::chrono::system_clock::time_point when);
// "Tue, 02 Jan 2024 03:04:05 GMT", as Last-Modified headers show them.
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace veltrin::dev::xml
