// The file-backup state reader on records as a damaged disk or another program could leave them.
#include "backup/backup_state.h"

#include <cstddef>
#include <cstdint>

#include "backup/backup_state_file.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrin;
  fuzz::write_input("t1.json", data, size);
  auto loaded = load_backup_state(fuzz::scratch_folder(), "t1");
  if (loaded && *loaded) {
    // What the resume path does with a record that read.
    BackupState state = std::move(**loaded);
    (void)count_completed_files(state);
    (void)sum_parts_total(state);
    (void)reset_failed_files(state);
  }
  return 0;
}
