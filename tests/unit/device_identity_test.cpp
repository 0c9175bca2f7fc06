/*
 * Checks the device identity from the bare Ed25519 key up to the signed message. The first tests
 * use the key pair and its PKCS#8 form without any storage, the next ones the path rule and the
 * file read and write functions, and the last ones the whole chain through a fixture. In that
 * chain an identity comes from the protected file, else from an older settings entry, else from a
 * new key, and messages are signed with it. Failing cases compare error codes or texts and then
 * look at the disk, because a failure must leave stored data as it was.
 */
#include "crypto/device_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "platform/data_protection.h"
#include "test_support.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// The text must be valid hex, as the decode result is dereferenced without a check; callers pass
// literals or strings built from them.
std::vector<std::uint8_t> unhex(std::string_view text) {
  return *hex_decode(text);
}

// Copies by range rather than through a C string, so zero bytes inside a protected blob survive
// and the result can be compared with what read_text() returns.
std::string bytes_text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Verifies through OpenSSL directly instead of through the key class, so a signature is judged by
// code other than that which made it. The result is false, not a crash, when the public key has
// the wrong length: the key pointer is then null and the && chain stops before using it.
bool verifies(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
              std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message internally, so the digest argument stays null and the message goes
  // in with one call. Only a return of 1 means a match; errors give other values, hence the
  // explicit comparison.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const std::uint8_t*>(message.data()),
                          message.size()) == 1;
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Rfc8032Vector {
  // The fields hold hex text, so an empty message string stands for a message of no bytes and
  // "af82" for one of two bytes.
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
constexpr Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

// The public key is compared before signing, so a wrong derivation from the seed shows up
// separately from a wrong signature.
TEST(DeviceIdentityKeyTest, MatchesTheRfc8032Vectors) {
  for (const auto& vector : kRfc8032) {
    SCOPED_TRACE(vector.seed);
    auto key = Ed25519KeyPair::from_seed(unhex(vector.seed));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(hex_encode(key->public_key()), vector.public_key);
    auto signature = key->sign(unhex(vector.message));
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(hex_encode(*signature), vector.signature);
  }
}

// Every signature starts from a copy of one context prepared with the key: signers on several
// threads at once each get what one thread alone gets.
TEST(DeviceIdentityKeyTest, SignsOnSeveralThreadsAtOnce) {
  const auto& vector = kRfc8032[1];
  auto key = Ed25519KeyPair::from_seed(unhex(vector.seed));
  ASSERT_TRUE(key.has_value());
  const std::vector<std::uint8_t> message = unhex(vector.message);
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  // One counter per thread: each signer writes only its own element, so the counting needs no
  // lock. The vector must keep its size while the signers run.
  std::vector<int> right(kThreads, 0);
  {
    // The jthread destructors join at the end of this block, so the counters are final before the
    // loop below reads them.
    std::vector<std::jthread> signers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop variable changes while earlier threads are still
      // running; the rest is shared by reference and outlives the block.
      signers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const auto signature = key->sign(message);
          if (signature && hex_encode(*signature) == vector.signature) ++right[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(right[t], kEach) << "thread " << t;
}

// A seed is exactly 32 bytes; one byte less and one byte more are the nearest lengths that must be
// refused.
TEST(DeviceIdentityKeyTest, RefusesSeedsOfAnotherLength) {
  EXPECT_FALSE(Ed25519KeyPair::from_seed(std::vector<std::uint8_t>(31)).has_value());
  EXPECT_FALSE(Ed25519KeyPair::from_seed(std::vector<std::uint8_t>(33)).has_value());
}

// The expected document in hex: a 16-byte header, the 32-byte seed, 5 bytes of tags and lengths,
// and the 32-byte public key, 85 bytes together. The second header byte, 0x53, is 83, the length
// of what follows the first two bytes.
const std::string kVector1Document = std::string("3053020101300506032b657004220420") +
                                     kRfc8032[0].seed + "a123032100" + kRfc8032[0].public_key;

TEST(DeviceIdentityKeyTest, WritesAndReadsThePkcs8V2Document) {
  auto key = Ed25519KeyPair::from_seed(unhex(kRfc8032[0].seed));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(hex_encode(key->to_pkcs8_v2().span()), kVector1Document);

  // A generated key has no known document to compare with, so it is checked by a round trip:
  // write, read back, compare the public key and a signature.
  auto generated = Ed25519KeyPair::generate();
  ASSERT_TRUE(generated.has_value());
  const SecretBytes document = generated->to_pkcs8_v2();
  EXPECT_EQ(document.size(), kEd25519Pkcs8V2Size);
  auto back = Ed25519KeyPair::from_pkcs8_v2(document.span());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->public_key(), generated->public_key());
  // Ed25519 is deterministic: equal signatures mean the seed came back too.
  EXPECT_EQ(*back->sign(as_bytes("m")), *generated->sign(as_bytes("m")));
}

// The reader accepts one exact layout only. The cases vary the version, the tagging, the length
// and the public key, which must be the one that belongs to the seed.
TEST(DeviceIdentityKeyTest, RefusesAnyOtherDocument) {
  std::string wrong_public_key = kVector1Document;
  // Swaps the last hex digit for one that surely differs: here 'a' becomes '0', so the final byte
  // goes from 1a to 10 and the document keeps its length.
  wrong_public_key.back() = wrong_public_key.back() == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string hex;
  } cases[] = {
      {"v1 document", std::string("302e020100300506032b657004220420") + kRfc8032[0].seed},
      {"v1 version with the public key",
       "3053020100300506032b657004220420" + kVector1Document.substr(32)},
      {"public key of another seed", wrong_public_key},
      {"public key of vector 2",
       kVector1Document.substr(0, kVector1Document.size() - 64) + kRfc8032[1].public_key},
      {"truncated", kVector1Document.substr(0, kVector1Document.size() - 2)},
      {"trailing byte", kVector1Document + "00"},
      {"implicitly tagged public key", "3051020101300506032b657004220420" +
                                           std::string(kRfc8032[0].seed) + "812100" +
                                           kRfc8032[0].public_key},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Ed25519KeyPair::from_pkcs8_v2(unhex(c.hex)).has_value());
  }
}

// An empty, relative or unset LOCALAPPDATA leads to the same fallback below XDG_DATA_HOME, so the
// identity never lands relative to the current folder.
TEST(DeviceIdentityPathTest, FollowsLocalAppDataOnlyWhenAbsolute) {
  TempDir dir;
  ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
  const auto fallback = dir / "data" / "Veltrin" / "device-identity.dpapi";
  const struct {
    std::optional<std::string> local_app_data;
    std::filesystem::path expected;
  } cases[] = {
      {(dir / "local").string(), dir / "local" / "Veltrin" / "device-identity.dpapi"},
      {"", fallback},
      {"relative/local", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_app_data.value_or("(unset)"));
    ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    auto path = device_identity_path();
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, c.expected);
  }
}

// The result has two levels: the outer one carries an error, the inner one is empty when there is
// no file. Absence has to stay distinct from failure, since a caller may create an identity only
// in the first case. A folder at the path stands for a read that fails.
TEST(DeviceIdentityFileTest, ReadsNothingWhenAbsentAndReportsOtherFailures) {
  TempDir dir;
  auto absent = read_device_identity_file(dir / "nothing" / "device-identity.dpapi");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  std::filesystem::create_directories(dir / "a-folder");
  auto failed = read_device_identity_file(dir / "a-folder");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "STORE_ERROR");
  EXPECT_TRUE(failed.error().message().starts_with("读取设备身份失败: "))
      << failed.error().message();
}

TEST(DeviceIdentityFileTest, WritesForTheOwnerOnlyCreatingTheFolders) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "device-identity.dpapi";
  // Includes 0 and 0xff, so a text-mode or zero-terminated write or read would change the blob.
  const std::vector<std::uint8_t> blob = {0, 1, 2, 0xff};
  ASSERT_TRUE(write_device_identity_file(path, blob).has_value());
  auto read = read_device_identity_file(path);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, blob);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask keeps the nine permission bits: 0600 is read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Covers the separate points where a write can stop: creating the parent folder below a plain
// file, writing the file itself, and a bare file name whose parent path is empty. Only the start
// of the message is compared, so any detail after it is left open.
TEST(DeviceIdentityFileTest, ReportsWriteFailures) {
  TempDir dir;
  write_text(dir / "plain-file", "x");
  std::filesystem::create_directories(dir / "taken" / "device-identity.dpapi" / "inside");
  const struct {
    std::filesystem::path path;
    std::string prefix;
  } cases[] = {
      {dir / "plain-file" / "device-identity.dpapi", "创建设备身份目录失败: "},
      // A folder in the file's place: the write fails and no identity file is there.
      {dir / "taken" / "device-identity.dpapi", "保存设备身份失败: "},
      {"device-identity.dpapi", "设备身份目录不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto written = write_device_identity_file(c.path, std::vector<std::uint8_t>{1});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code(), "STORE_ERROR");
    EXPECT_TRUE(written.error().message().starts_with(c.prefix)) << written.error().message();
  }
}

// A user of its own (protection key file), local data and settings folders in a temporary place.
class DeviceIdentityStoreTest : public ::testing::Test {
 protected:
  // Makes blobs the way the identity file holds them, under the key file that protection_ names,
  // so tests can store contents that unprotect correctly but hold something other than a valid
  // key.
  std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain) {
    return *platform::dpapi_protect(plain);
  }
  std::filesystem::path identity_file() const { return dir_ / "local" / "Veltrin" / kFileName; }
  std::filesystem::path settings_file() const { return settings_folder_ / "settings.json"; }
  std::string identity_bytes() const { return read_text(identity_file()); }

  static constexpr const char* kFileName = "device-identity.dpapi";
  TempDir dir_;
  ScopedEnv protection_{"VELTRIN_PROTECTION_KEY_FILE", (dir_ / "protection.key").string()};
  ScopedEnv local_{"LOCALAPPDATA", (dir_ / "local").string()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  std::filesystem::path settings_folder_ = dir_ / "data" / "com.veltrin.app";
  // The lambda owns a copy of the folder path, so it does not refer back to the fixture.
  SettingsStores settings_{[folder = settings_folder_]() {
    return std::expected<std::filesystem::path, std::string>(folder);
  }};
};

// The first call creates the file and the second must read it back: same JSON, same bytes on disk.
// A new identity goes to its own file only, so no settings file may appear.
TEST_F(DeviceIdentityStoreTest, CreatesOneIdentityAndKeepsIt) {
  auto first = get_device_identity(settings_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(std::filesystem::exists(identity_file()));
  const std::string stored = identity_bytes();

  auto second = get_device_identity(settings_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->to_json(), first->to_json());
  EXPECT_EQ(identity_bytes(), stored);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  auto public_key = base64_decode(first->device_public_key);
  ASSERT_TRUE(public_key.has_value());
  EXPECT_EQ(public_key->size(), kEd25519PublicKeySize);
  // The installation id is the SHA-256 of the 32 raw key bytes, not of their base64 text; it
  // therefore changes whenever the key does.
  EXPECT_EQ(first->installation_id, sha256_hex(*public_key));
  // Comparing the dumped text fixes the key order and the compact form as well as the values.
  EXPECT_EQ(first->to_json().dump(), R"({"installationId":")" + first->installation_id +
                                         R"(","devicePublicKey":")" + first->device_public_key +
                                         R"("})");
}

TEST_F(DeviceIdentityStoreTest, SimultaneousFirstUsesMakeOneIdentity) {
  // Each slot starts as an error, so a thread that never stored a result fails the checks below.
  std::vector<std::expected<DeviceIdentity, CommandError>> results(
      8, std::unexpected(CommandError::internal_error("not run")));
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      // Each thread assigns to its own element of a vector that is not resized, and the block's
      // end joins them before the results are read. Equal ids mean equal keys, so no caller may be
      // left with a key that lost the race.
      threads.emplace_back([&] { result = get_device_identity(settings_); });
    }
  }
  ASSERT_TRUE(results[0].has_value()) << results[0].error().message();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->installation_id, results[0]->installation_id);
  }
}

// The first two contents fail at unprotecting, the last two unprotect but are no accepted key
// document, and the error tells the stages apart. An empty file counts as damaged, not as absent.
// A replacement key would give the device a new id, so the file must stay untouched.
TEST_F(DeviceIdentityStoreTest, ReportsADamagedFileAndKeepsIt) {
  const std::vector<std::uint8_t> random_bytes = unhex("8f3a01c2d4e5f60718293a4b5c6d7e8f");
  auto v1 = unhex(std::string("302e020100300506032b657004220420") + kRfc8032[0].seed);
  const struct {
    const char* name;
    std::string content;
    CommandError expected;
  } cases[] = {
      {"random bytes", bytes_text(random_bytes),
       CommandError::store_error("DPAPI CryptUnprotectData failed")},
      {"empty", "", CommandError::store_error("DPAPI CryptUnprotectData failed")},
      {"protected v1 document", bytes_text(protect(v1)),
       CommandError::crypto_error("设备签名密钥损坏")},
      {"protected text", bytes_text(protect(as_bytes("not a key"))),
       CommandError::crypto_error("设备签名密钥损坏")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(identity_file(), c.content);
    auto identity = get_device_identity(settings_);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error(), c.expected) << identity.error().message();
    EXPECT_EQ(identity_bytes(), c.content);
    // The message has a valid label, so signing gets past the message check and must return the
    // same error as loading the identity.
    auto signature = sign_device_message(settings_, "veltrin-device-login-v1\nx");
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error(), identity.error());
  }
}

// The protected blob moves to the identity file byte for byte, without being protected again. The
// settings file is compared as text, so even its spacing and the unrelated entry must survive.
TEST_F(DeviceIdentityStoreTest, TakesOverTheOlderSettingsEntryAndLeavesIt) {
  auto key = Ed25519KeyPair::from_seed(unhex(kRfc8032[1].seed));
  ASSERT_TRUE(key.has_value());
  const auto blob = protect(key->to_pkcs8_v2().span());
  const std::string settings_text =
      R"({"other": 1, "device_signing_key_dpapi": ")" + base64_encode(blob) + R"("})";
  write_text(settings_file(), settings_text);

  auto identity = get_device_identity(settings_);
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  EXPECT_EQ(identity->installation_id, sha256_hex(key->public_key()));
  EXPECT_EQ(identity->device_public_key, base64_encode(key->public_key()));
  EXPECT_EQ(identity_bytes(), bytes_text(blob));
  EXPECT_EQ(read_text(settings_file()), settings_text);
}

// An entry that is present but unusable is an error and never a reason to create a new identity;
// even null counts as present. The cases fail one step later each time: type, base64,
// unprotecting, key parsing. "AAECAw==" is valid base64 for the bytes 0, 1, 2, 3 and so gets as
// far as unprotecting.
TEST_F(DeviceIdentityStoreTest, RefusesABadOlderEntryWithoutWriting) {
  const auto garbage = protect(as_bytes("not a key"));
  const struct {
    const char* name;
    std::string settings_text;
    CommandError expected;
  } cases[] = {
      {"number", R"({"device_signing_key_dpapi": 5})",
       CommandError::store_error("本机设备身份损坏")},
      {"null", R"({"device_signing_key_dpapi": null})",
       CommandError::store_error("本机设备身份损坏")},
      {"not base64", R"({"device_signing_key_dpapi": "AAA"})",
       CommandError::store_error("本机设备身份损坏")},
      {"not protected", R"({"device_signing_key_dpapi": "AAECAw=="})",
       CommandError::store_error("DPAPI CryptUnprotectData failed")},
      {"not a key", R"({"device_signing_key_dpapi": ")" + base64_encode(garbage) + R"("})",
       CommandError::crypto_error("设备签名密钥损坏")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set of stores reads the file again.
    SettingsStores settings([folder = settings_folder_]() {
      return std::expected<std::filesystem::path, std::string>(folder);
    });
    write_text(settings_file(), c.settings_text);
    auto identity = get_device_identity(settings);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error(), c.expected) << identity.error().message();
    EXPECT_FALSE(std::filesystem::exists(identity_file()));
    EXPECT_EQ(read_text(settings_file()), c.settings_text);
  }
}

// Settings that cannot be parsed might still hold an older key, so this must not pass for having
// no entry. The store's own error text is handed on unchanged.
TEST_F(DeviceIdentityStoreTest, ReportsAnUnreadableSettingsStore) {
  write_text(settings_file(), "{broken");
  auto identity = get_device_identity(settings_);
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().code(), "STORE_ERROR");
  EXPECT_EQ(identity.error().message(), settings_.open("settings.json").error());
  EXPECT_FALSE(std::filesystem::exists(identity_file()));
}

// Pads with 'x' to an exact byte count. For example, the 25-byte label line
// "veltrin-backup-client-v1\n" grows to 4097 bytes with 4072 of them.
std::string with_length(std::string message, std::size_t length) {
  message.resize(length, 'x');
  return message;
}

// A message needs a known label at its very start, in exact case and version, followed directly by
// a newline, and at most 4096 bytes in total. The cases break one of these rules at a time.
TEST_F(DeviceIdentityStoreTest, RefusesUnlabelledOrLongMessagesBeforeTouchingTheIdentity) {
  const std::string refused[] = {
      "",
      "veltrin-device-login-v",
      "veltrin-device-login-v1",
      "veltrin-device-login-v1 x",
      "VELTRIN-DEVICE-LOGIN-V1\nx",
      " veltrin-device-request-v1\nx",
      "veltrin-device-request-v2\nx",
      with_length("veltrin-backup-client-v1\n", 4097),
  };
  for (const auto& message : refused) {
    SCOPED_TRACE(message.substr(0, 40));
    auto signature = sign_device_message(settings_, message);
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error(), CommandError::crypto_error("设备签名请求无效"));
  }
  // The message check runs before the identity is loaded, so refused requests must not have
  // created one as a side effect.
  EXPECT_FALSE(std::filesystem::exists(identity_file()));
}

// The accepted side of the same limits: nothing after the newline, UTF-8 text, a second newline,
// and exactly 4096 bytes, which is still allowed.
TEST_F(DeviceIdentityStoreTest, SignsLabelledMessagesVerifiably) {
  const std::string accepted[] = {
      "veltrin-device-login-v1\n",
      "veltrin-device-request-v1\nPOST /v1/objects\n中文",
      "veltrin-backup-client-v1\n\n",
      with_length("veltrin-device-request-v1\n", 4096),
  };
  auto identity = get_device_identity(settings_);
  ASSERT_TRUE(identity.has_value());
  const auto public_key = *base64_decode(identity->device_public_key);
  for (const auto& message : accepted) {
    SCOPED_TRACE(message.substr(0, 40));
    auto signature = sign_device_message(settings_, message);
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    // A signature has 64 bytes; base64 turns them into 22 groups of 4 characters, 88 with padding.
    EXPECT_EQ(signature->size(), 88u);
    // Verification runs over the whole message, so the label is part of what is signed.
    EXPECT_TRUE(verifies(public_key, *base64_decode(*signature), message));
  }
}

}  // namespace
}  // namespace veltrin
