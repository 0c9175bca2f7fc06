/*
 * Appends generated bytes to an already open file and reports the size and SHA-256 of the whole
 * file, old bytes included. The digest first takes in what the file already holds, then each new
 * block as it is written. New content is zeros, a raw AES-256-CTR key stream, or that stream
 * reshaped into 8 KiB table-like pages. Seed and database name fix the stream, so the same
 * arguments append the same bytes again.
 */
#include "sqlserver/backup_file.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "util/encoding.h"

namespace veltrin::dev {
namespace {

constexpr std::size_t kBlock = 4 * 1024 * 1024;
constexpr std::size_t kPage = 8192;
constexpr std::size_t kPageHeader = 96;
constexpr std::size_t kRow = 48;
// Blocks must hold whole pages: rounding a piece up to a page then never overruns the block
// buffer, and each block begins on a page boundary.
static_assert(kBlock % kPage == 0);

// Each word is padded to 16 characters; the 17th byte is the terminator, which the row copy leaves
// out.
constexpr char kWords[16][17] = {
    "ORDER-PENDING   ", "ORDER-SHIPPED   ", "ORDER-CANCELLED ", "INVOICE-OPEN    ",
    "INVOICE-PAID    ", "CUSTOMER-RETAIL ", "CUSTOMER-TRADE  ", "WAREHOUSE-NORTH ",
    "WAREHOUSE-SOUTH ", "RETURN-REQUESTED", "RETURN-ACCEPTED ", "PAYMENT-CARD    ",
    "PAYMENT-TRANSFER", "STOCK-LOW       ", "STOCK-OK        ", "NOTE            "};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Reads errno, so call it directly after the failing system call.
std::unexpected<std::string> system_error(std::string_view step) {
  return std::unexpected(std::string(step) + ": " + std::strerror(errno));
}

std::expected<Digest, std::string> new_digest() {
  Digest digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected("cannot start SHA-256");
  }
  return digest;
}

// The key is SHA-256 of the seed and the name, so each database's bytes differ.
std::expected<Cipher, std::string> key_stream(std::uint64_t seed, std::string_view database) {
  // The space after the number keeps seed 1 with name "2x" apart from seed 12 with name "x".
  std::string material = "veltrin sqlserver backup " + std::to_string(seed) + " ";
  material += database;
  unsigned char key[32];
  unsigned int key_size = 0;
  const unsigned char iv[16] = {};
  Cipher cipher(EVP_CIPHER_CTX_new());
  const bool ok =
      cipher &&
      EVP_Digest(material.data(), material.size(), key, &key_size, EVP_sha256(), nullptr) == 1 &&
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_ctr(), nullptr, key, iv) == 1;
  if (!ok) return std::unexpected("cannot start AES-256-CTR");
  return cipher;
}

void put16(unsigned char* at, std::uint64_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

// Little-endian like put16; bits above the low 32 are dropped, so large page numbers wrap.
void put32(unsigned char* at, std::uint64_t value) {
  put16(at, value);
  put16(at + 2, value >> 16);
}

// Rows as a table's are: a running key, a date, small amounts, a word of a short list and a few
// random bytes each; 60-100% of the page full, then free space and the slot array. The page's
// own key stream is the randomness. zstd -3 leaves about a quarter of it.
void shape_page(unsigned char* page, std::uint64_t number) {
  // The page is both source and target, so its random bytes are saved before it is cleared.
  unsigned char noise[kPage];
  std::memcpy(noise, page, kPage);
  std::memset(page, 0, kPage);
  // Between 100 and 160 rows. At 160 the rows end at 96 + 160 * 48 = 7776 and the slot array
  // starts at 8192 - 320 = 7872, so they never meet.
  const std::size_t rows = 100 + noise[0] % 61;
  page[0] = 1;  // a data page
  put16(page + 22, rows);
  put32(page + 24, 1000 + number / 128);  // the table changes every MiB
  put32(page + 32, number);
  for (std::size_t i = 0; i < rows; ++i) {
    unsigned char* row = page + kPageHeader + i * kRow;
    // Each row has its own 16 bytes of noise; 160 rows end at 16 + 2560 = 2576, well inside the
    // page.
    const unsigned char* random = noise + 16 + i * 16;
    row[0] = 0x30;
    row[2] = kRow;
    // Stepping by the largest row count keeps keys rising across pages, with gaps after pages that
    // hold fewer rows.
    put32(row + 4, number * 160 + i);
    put32(row + 8, 738000 + number / 64);
    row[12] = random[0];
    row[13] = random[1];
    std::memcpy(row + 16, kWords[random[2] % 16], 16);
    std::memcpy(row + 32, random + 3, 8);
    // Slots grow backwards from the page end: row 0 puts offset 96 at byte 8190, row 1 puts 144 at
    // 8188.
    put16(page + kPage - 2 * (i + 1), kPageHeader + i * kRow);
  }
}

// Returns the byte count up to end of file. pread leaves the file position alone, so the caller
// must still seek before writing.
std::expected<std::uint64_t, std::string> hash_existing(int fd, EVP_MD_CTX* digest,
                                                        std::vector<unsigned char>& buffer) {
  std::uint64_t size = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("read the existing backup file");
    if (n == 0) return size;
    EVP_DigestUpdate(digest, buffer.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
}

// write may accept only part of the data, so the loop goes on from where it stopped and retries
// after a signal.
std::expected<void, std::string> write_block(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("write the backup file");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Finishes the digest, so nothing can be added to it afterwards.
std::string hex_digest(EVP_MD_CTX* digest) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest, value, &size);
  return hex_encode({value, size});
}

}  // namespace

std::expected<WrittenFile, std::string> append_backup_bytes(int fd, std::uint64_t count,
                                                            std::uint64_t seed,
                                                            std::string_view database,
                                                            BackupContent content) {
  auto digest = new_digest();
  if (!digest) return std::unexpected(digest.error());
  auto cipher = key_stream(seed, database);
  if (!cipher) return std::unexpected(cipher.error());
  std::vector<unsigned char> zeros(kBlock, 0);
  std::vector<unsigned char> block(kBlock);
  // The block serves as read buffer here and is overwritten before the first write.
  auto existing = hash_existing(fd, digest->get(), block);
  if (!existing) return std::unexpected(existing.error());
  if (::lseek(fd, 0, SEEK_END) < 0) return system_error("seek in the backup file");
  std::uint64_t page = 0;
  for (std::uint64_t left = count; left > 0;) {
    const std::size_t piece = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
    // Whole pages, so that a last part page is the start of one.
    const std::size_t made =
        content == BackupContent::pages ? (piece + kPage - 1) / kPage * kPage : piece;
    int produced = 0;
    if (content == BackupContent::empty) {
      // Encrypting zeros yields the bare key stream, and the context keeps its counter, so each
      // block continues where the last ended.
      std::fill(block.begin(), block.end(), 0);
    } else if (EVP_EncryptUpdate(cipher->get(), block.data(), &produced, zeros.data(),
                                 static_cast<int>(made)) != 1) {
      return std::unexpected("AES-256-CTR failed");
    }
    if (content == BackupContent::pages) {
      for (std::size_t at = 0; at < made; at += kPage)
        shape_page(block.data() + at, page++);
    }
    if (auto written = write_block(fd, block.data(), piece); !written) {
      return std::unexpected(written.error());
    }
    EVP_DigestUpdate(digest->get(), block.data(), piece);
    left -= piece;
  }
  return WrittenFile{*existing + count, hex_digest(digest->get())};
}

}  // namespace veltrin::dev
