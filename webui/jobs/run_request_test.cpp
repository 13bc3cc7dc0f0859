/*
 * Tables of inputs pin down what the decoder and the host check accept and refuse; the loops
 * stream the input into their assertions, so a failure names its case.
 */
#include "jobs/run_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Cmd = std::vector<std::string>;

TEST(RunRequest, Decodes) {
  struct Case {
    const char* body;
    Cmd want;
  };
  // A key in another letter case matches when there is no exact "cmd"; with both present the exact
  // one wins, here even as the later key.
  const Case cases[] = {
      {R"({"cmd":["./vantrel","-a","b c"]})", {"./vantrel", "-a", "b c"}},
      {R"({"CMD":["x"]})", {"x"}},
      {R"({"Cmd":["loose"],"cmd":["exact"]})", {"exact"}},
      {R"({"cmd":["./vantrel",null,""]})", {"./vantrel", "", ""}},
      {R"({"cmd":null})", {}},
      {R"({"cmd":[]})", {}},
      {R"({"other":1})", {}},
      {"null", {}},
      {R"( {"cmd":["a"]} trailing garbage)", {"a"}},
  };
  for (const Case& c : cases) {
    Result<RunRequest> r = decodeRunRequest(c.body);
    // Fatal, because r-> below needs a value; it also ends the test, so later cases do not run.
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->cmd, c.want) << c.body;
  }
}

TEST(RunRequest, RefusesOtherShapes) {
  // A blank body is refused, although "null" decodes to an empty command.
  for (const char* body : {"", "  ", "{", R"({"cmd":"./vantrel"})", R"({"cmd":["./vantrel",1]})",
                           R"({"cmd":[["x"]]})", R"({"cmd":{}})", "[]", "true", "\"./vantrel\""}) {
    Result<RunRequest> r = decodeRunRequest(body);
    EXPECT_FALSE(r.ok()) << body;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message.empty()) << body;
    }
  }
}

TEST(DeployHost, Rule) {
  // Exactly at the limit; the refused list adds one character to make 254.
  const std::string longest(253, 'a');
  for (const std::string& host :
       {std::string("rp-f0a1b2.local"), std::string("192.168.1.20"), std::string("fe80::1"),
        std::string("board_7"), std::string("a-"), longest}) {
    EXPECT_TRUE(validDeployHost(host)) << host;
  }
  for (const std::string& host :
       {std::string(""), longest + "a", std::string("-oProxyCommand"), std::string("a b"), std::string("a;b"),
        std::string("$(x)"), std::string("a=b"), std::string("a/b"), std::string("a\nb"), std::string("é")}) {
    EXPECT_FALSE(validDeployHost(host)) << host;
  }
}

}  // namespace
