#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/command_registry.h"
#include "download/download_task.h"
#include "util/json.h"

namespace veltrin {

// An item as the page sends it: an object with the four keys, or an array of the four values.
std::expected<DownloadFileItem, std::string> read_download_file_item(const Json& value);
std::expected<std::vector<DownloadFileItem>, std::string> read_download_file_items(
    const Json& value);

// start_download, get_download_progress, cancel_download.
void register_download_commands(CommandRegistry& registry);

}  // namespace veltrin
