#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace veltrin {

// A key-value store kept as one JSON object in a file of the application-data folder. Changes
// are staged: update() runs a change on a copy of the entries and saves that copy, and the
// entries take the new values only when the save succeeded, so a failed command leaves both the
// file and the entries as they were. Updates are serialised.
class SettingsStore {
 public:
  using Writer = std::function<std::expected<void, std::string>(const std::filesystem::path&,
                                                                std::string_view)>;

  // Loads the file; a missing file is an empty store, an unreadable or damaged one an error.
  static std::expected<std::shared_ptr<SettingsStore>, std::string> load(
      std::filesystem::path file, Writer writer = default_writer());
  static Writer default_writer();

  // A copy of the entry's value.
  std::optional<Json> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // A copy of every entry, for reads that need several at once.
  Json snapshot() const;

  // `change` edits the staged entries (a JSON object) and returns its result or its error; on
  // success the staged entries are saved, and a save failure becomes `save_error(text)`.
  template <typename T, typename E>
  std::expected<T, E> update(const std::function<std::expected<T, E>(Json& entries)>& change,
                             const std::function<E(std::string)>& save_error);

  const std::filesystem::path& file() const { return file_; }

 private:
  SettingsStore(std::filesystem::path file, Writer writer, Json entries)
      : file_(std::move(file)), writer_(std::move(writer)), entries_(std::move(entries)) {}
  std::expected<void, std::string> save(const Json& entries);
  void publish(Json entries);

  std::filesystem::path file_;
  Writer writer_;
  std::mutex update_mutex_;  // one update at a time, from copy to publish
  mutable std::mutex entries_mutex_;
  Json entries_;
};

template <typename T, typename E>
std::expected<T, E> SettingsStore::update(
    const std::function<std::expected<T, E>(Json& entries)>& change,
    const std::function<E(std::string)>& save_error) {
  std::lock_guard serial(update_mutex_);
  Json staged = snapshot();
  auto result = change(staged);
  if (!result) return result;
  if (auto saved = save(staged); !saved) return std::unexpected(save_error(saved.error()));
  publish(std::move(staged));
  return result;
}

// One open store per file name, loaded at its first open; a failed load is tried again at the
// next open.
class SettingsStores {
 public:
  using Writer = SettingsStore::Writer;
  // `folder` finds the folder of the files (it may fail, e.g. without a home folder).
  explicit SettingsStores(std::function<std::expected<std::filesystem::path, std::string>()> folder,
                          Writer writer = SettingsStore::default_writer())
      : folder_(std::move(folder)), writer_(std::move(writer)) {}

  std::expected<std::shared_ptr<SettingsStore>, std::string> open(std::string_view name);

 private:
  std::function<std::expected<std::filesystem::path, std::string>()> folder_;
  Writer writer_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SettingsStore>, std::less<>> open_;
};

}  // namespace veltrin
