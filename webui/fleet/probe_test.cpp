/*
 * Pins the probe's script text, its ssh arguments and the classification of its output, without
 * running ssh. The script is compared by size, content and hash with a second copy written out
 * here, so a wanted change to it must be made in both places and in the expected size.
 */
#include "fleet/probe.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "fleet/ssh.hpp"

namespace {

// Written out line by line, apart from the code, so an accidental edit of
// either shows up.
const char* const kScriptLines[] = {
    "",
    "pgrep -x vantrel > /dev/null && echo __RP_VANTREL_ACTIVE__ || echo __RP_VANTREL_STANDBY__",
    "python3 -c \"import struct,mmap,os",
    "f=open('/dev/mem','rb',buffering=0)",
    "m=mmap.mmap(f.fileno(),4,mmap.MAP_SHARED,mmap.PROT_READ,offset=0x40200000)",
    "v=struct.unpack('<I',m[:4])[0]",
    "m.close();f.close()",
    "print('__RP_TX_ACTIVE__' if (v & ((1<<4)|(1<<5))) and not (v & (1<<7)) else '__RP_TX_IDLE__')\" "
    "2>/dev/null || echo __RP_TX_UNKNOWN__",
};

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  // FNV-1a: each byte is mixed in before the multiplication, which wraps modulo 2^64. Reading as
  // unsigned char keeps bytes from 0x80 up from being sign-extended.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(Probe, ScriptBytes) {
  std::string want;
  // The empty first entry yields the newline right after the raw string's opening parenthesis.
  for (const char* line : kScriptLines) want += std::string(line) + "\n";
  EXPECT_EQ(statusProbeScript.size(), 420u);
  EXPECT_EQ(std::string(statusProbeScript), want);
  EXPECT_EQ(fnv1a(statusProbeScript), fnv1a(want));
}

TEST(Probe, Arguments) {
  const std::vector<std::string> want{
      "-o", "BatchMode=yes", "-o", "ConnectTimeout=3", "--", "pi@-oProxy=x", std::string(statusProbeScript)};
  EXPECT_EQ(probeArguments({"-oProxy=x", "pi"}), want);
}

TEST(Probe, Classification) {
  struct Case {
    const char* output;
    const char* status;
    const char* tx;
  };
  // Marker order does not matter, the active tx marker beats the idle one, and a marker counts
  // inside longer text but only whole and in its exact case.
  const Case cases[] = {
      {"__RP_VANTREL_ACTIVE__\n__RP_TX_ACTIVE__\n", "active", "transmitting"},
      {"__RP_TX_IDLE__\n__RP_VANTREL_STANDBY__\n", "standby", "idle"},
      {"__RP_TX_IDLE__\n__RP_TX_ACTIVE__\n", "standby", "transmitting"},
      {"__RP_VANTREL_STANDBY__\n__RP_TX_UNKNOWN__\n", "standby", "unknown"},
      {"", "standby", "unknown"},
      {"motd: x__RP_VANTREL_ACTIVE__y", "active", "unknown"},
      {"__rp_tx_active__ __RP_VANTREL_ACTIVE", "standby", "unknown"},
  };
  for (const Case& c : cases) {
    const ProbeResult r = classifyProbeOutput(c.output);
    EXPECT_EQ(r.status, c.status) << c.output;
    EXPECT_EQ(r.txStatus, c.tx) << c.output;
    EXPECT_EQ(r.error, "") << c.output;
  }
}

}  // namespace
