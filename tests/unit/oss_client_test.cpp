/*
 * Checks that OssClient keeps the credentials it is created with, hands the signing ones on
 * unchanged and calls the device signer it was last given. The final test runs the signer from
 * make_device_signer against settings in a temporary folder.
 */
#include "oss/oss_client.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The blanks around the key id and the empty token are there to show any trimming or rejection on
// the way through the client.
StsInput full_sts() {
  StsInput sts;
  sts.access_key_id = " ak ";
  sts.access_key_secret = "sk";
  sts.security_token = "";
  sts.bucket = "bkt";
  sts.region = "cn-hangzhou";
  sts.prefix = "users/42/";
  return sts;
}

TEST(OssClient, KeepsTheValuesAsGivenAndCopiesFiveForSigning) {
  const OssClient client = OssClient::create(full_sts());
  EXPECT_EQ(client.access_key_id(), " ak ");
  EXPECT_EQ(client.prefix(), "users/42/");
  EXPECT_FALSE(client.api_base());
  EXPECT_FALSE(client.auth_token());
  EXPECT_FALSE(client.has_device_signer());

  const OssCredentials credentials = signing_credentials(client);
  EXPECT_EQ(credentials.access_key_id, " ak ");
  EXPECT_EQ(credentials.access_key_secret, "sk");
  EXPECT_EQ(credentials.security_token, "");
  EXPECT_EQ(credentials.region, "cn-hangzhou");
  EXPECT_EQ(credentials.bucket, "bkt");
}

TEST(OssClient, SecondSignerReplacesTheFirst) {
  auto answer = [](std::string text) {
    return [text](std::string_view) -> std::expected<std::string, std::string> { return text; };
  };
  const OssClient client = OssClient::create(full_sts())
                               .with_device_signer(answer("first"))
                               .with_device_signer(answer("second"));
  EXPECT_EQ(client.device_signer_call("x"), "second");
  // With no signer set, the call returns an error value.
  EXPECT_FALSE(OssClient::create(full_sts()).device_signer_call("x"));
}

TEST(OssClient, ProductionSignerSignsDeviceRequestsAndPassesFailuresOn) {
  TempDir dir;
  // These variables must be set before the signer first runs, so that its files land in the
  // temporary folder and not in the user's own.
  ScopedEnv protection("VELTRIN_PROTECTION_KEY_FILE", (dir / "protection.key").string());
  ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  SettingsStores settings([folder = dir / "settings"]() {
    return std::expected<std::filesystem::path, std::string>(folder);
  });
  const DeviceSigner signer = make_device_signer(settings);

  auto signature = signer("veltrin-device-request-v1\nPOST\n/api/oss/upload\nh\n1\nn");
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(signature->size(), 88u);

  // Unlike the message above, this one has no label line in front; the signer reports that as an
  // error with a text.
  auto refused = signer("not a labelled message");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace veltrin
