/*
 * Tests the two JSON readers of the fleet code, the one for the whole board list and the one for a
 * single host and user, and how an ssh destination is built from such a pair. Both readers are
 * driven by tables of accepted and refused texts.
 */
#include "fleet/devices.hpp"

#include <gtest/gtest.h>

#include "fleet/remote_target.hpp"

namespace {

TEST(DeviceList, Shapes) {
  const char* accepted[] = {"null", "[]", " [ null , {} ] ", "[{\"a\":[1,{\"b\":null}]}]"};
  for (const char* text : accepted) EXPECT_TRUE(parseDeviceList(text).ok()) << text;
  const char* refused[] = {"", "{}", "1", "\"x\"", "true", "[1]", "[{}, \"x\"]", "[[]]", "[] x", "[{}"};
  for (const char* text : refused) {
    auto r = parseDeviceList(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_FALSE(r.error().message.empty()) << text;
  }
}

TEST(RemoteTargetDecoding, Cases) {
  struct Case {
    const char* body;
    bool ok;
    const char* host;
    const char* user;
  };
  // Keys match in any letter case, and a missing or null value reads as empty text. Text after the
  // object is tolerated here, whereas parseDeviceList refuses "[] x".
  const Case cases[] = {
      {"{\"host\":\"h\",\"user\":\"u\"}", true, "h", "u"},
      {"{\"Host\":\"h\",\"USER\":\"u\",\"x\":1}", true, "h", "u"},
      {"{\"HOST\":\"no\",\"host\":\"yes\",\"user\":\"u\"}", true, "yes", "u"},
      {"{\"host\":null}", true, "", ""},
      {"null", true, "", ""},
      {"{\"host\":\"h\",\"user\":\"u\"} trailing garbage", true, "h", "u"},
      {"", false, "", ""},
      {"{\"host\":1,\"user\":\"u\"}", false, "", ""},
      {"[\"h\",\"u\"]", false, "", ""},
      {"{\"host\":", false, "", ""},
  };
  for (const Case& c : cases) {
    auto r = decodeRemoteTarget(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_FALSE(r.error().message.empty()) << c.body;
      // A failed result holds no target, so the field checks below must be skipped.
      continue;
    }
    EXPECT_EQ(r->host, c.host) << c.body;
    EXPECT_EQ(r->user, c.user) << c.body;
  }
  EXPECT_EQ(sshDestination({"board", "root"}), "root@board");
}

}  // namespace
