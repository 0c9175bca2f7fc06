// The command frame and the argument readers on lines as the page (or anything that reaches
// the bridge) could send them: the request line, then every kind of argument the commands read.
#include "app/command_args.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "backup/backup_state.h"
#include "commands/download_cmd.h"
#include "commands/sts_input.h"
#include "db/db_source.h"
#include "harness/request.h"

namespace {

constexpr std::string_view kKeys[] = {
    "path",      "paths", "taskId", "isScheduled", "scheduleHour", "intervalMinutes",
    "retention", "sts",   "files",  "input"};

void read_every_kind(const veltrin::CommandArgs& args) {
  using namespace veltrin;
  for (const std::string_view key : kKeys) {
    (void)args.text(key);
    (void)args.optional_text(key);
    (void)args.boolean(key);
    (void)args.optional_boolean(key);
    (void)args.u32(key);
    (void)args.u64(key);
    (void)args.text_list(key);
  }
  (void)args.optional_record<BackupRetention>("retention", read_backup_retention);
  (void)args.record<StsInput>("sts", read_sts_input);
  (void)args.record<std::vector<DownloadFileItem>>(
      "files", [](const Json& list) -> std::expected<std::vector<DownloadFileItem>, std::string> {
        if (!list.is_array()) return std::unexpected(invalid_type_text(list, "a sequence"));
        std::vector<DownloadFileItem> items;
        for (const Json& item : list) {
          auto read = read_download_file_item(item);
          if (!read) return std::unexpected(read.error());
          items.push_back(std::move(*read));
        }
        return items;
      });
  (void)args.record<DbSourceInput>("input", read_db_source_input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrin;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = harness::parse_request(line);
  if (!request) return 0;
  read_every_kind(CommandArgs(request->command, request->payload));
  // Replies repeat what was read; writing them must hold for any value that parsed.
  (void)dump_json(harness::reply_line(request->id, false, Json(request->command)));
  return 0;
}
