// The database-backup state reader on records as a damaged disk or another program could leave
// them.
#include "db/db_backup_state.h"

#include <cstddef>
#include <cstdint>

#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrin;
  fuzz::write_input("t1.dbjson", data, size);
  auto loaded = load_db_state(fuzz::scratch_folder(), "t1");
  if (loaded && *loaded) (void)db_upload_started(**loaded);
  return 0;
}
