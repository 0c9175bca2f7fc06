// The storage listing parser on pages as the service could answer them.
#include "oss/object_reads.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto page = veltrin::parse_list_objects(xml);
  if (!page) (void)page.error().text();
  return 0;
}
