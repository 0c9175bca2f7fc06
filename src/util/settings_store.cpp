/*
 * Keeps JSON entries in memory behind a lock and writes them out through a replaceable writer.
 * Readers get copies under entries_mutex_, which is not held during a save, so a slow disk does
 * not block them. The separate update lock keeps one update from overwriting another's changes.
 * SettingsStores hands every caller of a name the same store, so they share those locks.
 */
#include "util/settings_store.h"

#include <system_error>

#include "util/atomic_file.h"
#include "util/file_io.h"

namespace veltrin {

SettingsStore::Writer SettingsStore::default_writer() {
  // The store holds key material: readable by its owner only.
  return [](const std::filesystem::path& file, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
      return std::expected<void, std::string>(
          std::unexpected("create folder " + file.parent_path().string() + ": " + ec.message()));
    return write_file_atomic(file, text, 0600);
  };
}

std::expected<std::shared_ptr<SettingsStore>, std::string> SettingsStore::load(
    std::filesystem::path file, Writer writer) {
  auto text = read_file_if_present(file);
  if (!text) return std::unexpected(text.error());
  Json entries = Json::object();
  // No file and a file of zero bytes both leave the store empty; zero bytes would otherwise fail
  // as JSON.
  if (*text && !(*text)->empty()) {
    auto parsed = parse_json(**text);
    if (!parsed) return std::unexpected("failed to read " + file.string() + ": " + parsed.error());
    if (!parsed->is_object()) {
      return std::unexpected("failed to read " + file.string() + ": not a JSON object");
    }
    entries = std::move(*parsed);
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<SettingsStore>(
      new SettingsStore(std::move(file), std::move(writer), std::move(entries)));
}

std::optional<Json> SettingsStore::get(std::string_view name) const {
  std::lock_guard lock(entries_mutex_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

Json SettingsStore::snapshot() const {
  std::lock_guard lock(entries_mutex_);
  return entries_;
}

void SettingsStore::publish(Json entries) {
  std::lock_guard lock(entries_mutex_);
  entries_ = std::move(entries);
}

std::expected<void, std::string> SettingsStore::save(const Json& entries) {
  return writer_(file_, dump_json_pretty(entries));
}

std::expected<std::shared_ptr<SettingsStore>, std::string> SettingsStores::open(
    std::string_view name) {
  // Held through the load, so two threads opening one name together cannot each build a store.
  std::lock_guard lock(mutex_);
  if (const auto it = open_.find(name); it != open_.end()) return it->second;
  auto folder = folder_();
  if (!folder) return std::unexpected(folder.error());
  auto store = SettingsStore::load(*folder / name, writer_);
  if (!store) return std::unexpected(store.error());
  open_.emplace(std::string(name), *store);
  return *store;
}

}  // namespace veltrin
