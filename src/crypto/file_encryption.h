#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sealed_blob.h"
#include "util/command_error.h"

namespace veltrin {

// An ".enc" file is one sealed blob of the whole source, so both it and its plaintext are held in
// memory at once; these limits bound that to about 1 GiB.
inline constexpr std::uint64_t kMaxPlainFileSize = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxEncryptedFileSize = kMaxPlainFileSize + kSealedBlobOverhead;
inline constexpr std::uint64_t kFileSizeLimitMb = 512;

enum class FileMode { encrypt, decrypt };

struct SizedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

struct EncryptedFile {
  std::string checksum;  // lower-case hex SHA-256 of the bytes written
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
};

// Sums over a folder's files; each stops at its maximum instead of wrapping.
struct FolderTotals {
  std::uint32_t file_count = 0;
  std::uint64_t original_size = 0;
  std::uint64_t encrypted_size = 0;
};

// The path as UTF-8, with every invalid sequence replaced by U+FFFD.
std::string path_to_string(const std::filesystem::path& path);
// True when the text after the last dot of the file name is "enc" in any ASCII case; a name
// whose only dot is its first character has no extension.
bool has_enc_extension(const std::filesystem::path& path);

// The name a folder run writes an output under before it is renamed into place:
// ".<12 hex digits>.partial.enc".
inline constexpr std::string_view kStagedSuffix = ".partial.enc";
bool is_staged_output_name(std::string_view name);
// report.pdf -> report.pdf.enc
std::filesystem::path encrypted_output_path(const std::filesystem::path& source);
CommandError file_too_large_error(const std::filesystem::path& path);

// The canonical path and size of a file to encrypt or to decrypt.
std::expected<SizedFile, CommandError> validate_input_file(std::string_view path, FileMode mode);
// The destination to write: the canonical parent folder joined with the file name. A bare file
// name lands in the working folder; an existing file there will be replaced.
std::expected<std::filesystem::path, CommandError> validate_output_path(std::string_view path);
// The regular, non-".enc" files of a folder tree in walk order (depth first, entries in the
// order the system lists them), without following symbolic links.
std::expected<std::vector<SizedFile>, CommandError> collect_folder_files(std::string_view folder);

// Seals `source` and writes it to `output` through a temporary beside it, so a failure keeps
// whatever was at `output` before.
std::expected<EncryptedFile, CommandError> encrypt_one_file(const std::filesystem::path& source,
                                                            const std::filesystem::path& output,
                                                            std::span<const std::uint8_t> key);
// Encrypts every file to its ".enc" output, all or nothing: the outputs are written under
// temporary names and renamed into place only after every file succeeded. On any failure the
// temporaries are removed and the answer is FOLDER_ENCRYPT_FAILED with one "<path>: <message>"
// per failed file.
std::expected<FolderTotals, CommandError> encrypt_folder_files(std::span<const SizedFile> files,
                                                               std::span<const std::uint8_t> key);
// Opens the ".enc" file and writes the plaintext to `destination`; gives the plaintext size.
std::expected<std::uint64_t, CommandError> decrypt_one_file(
    const std::filesystem::path& encrypted, const std::filesystem::path& destination,
    std::span<const std::uint8_t> key);

}  // namespace veltrin
