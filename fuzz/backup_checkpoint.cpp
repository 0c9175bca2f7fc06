// The journal of a running backup's changes, as a crash or another program could leave it beside
// its record.
#include "backup/backup_checkpoint.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/backup_state_file.h"
#include "fuzz_files.h"

namespace {

// The base line of a journal that follows a record of two files; what comes after it is the
// input.
const std::string& base_line() {
  static const std::string text = [] {
    using namespace veltrin;
    BackupState state;
    state.task_id = "t1";
    state.backup_name = "fuzz";
    state.files.resize(2);
    state.files[0].relative_path = "a.txt";
    state.files[0].absolute_path = "/home/u/a.txt";
    state.files[1].relative_path = "b.bin";
    state.files[1].absolute_path = "/home/u/b.bin";
    auto written = write_backup_record(fuzz::scratch_folder(), state);
    if (!written) ::abort();
    return journal_base_line_of(written->sha256);
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrin;
  const std::string journal = base_line() + std::string(reinterpret_cast<const char*>(data), size);
  const auto bytes = reinterpret_cast<const std::uint8_t*>(journal.data());
  fuzz::write_input("t1.journal", bytes, journal.size());
  auto loaded = load_backup_state(fuzz::scratch_folder(), "t1");
  if (!loaded || !*loaded) ::abort();  // the record itself always reads
  return 0;
}
