/*
 * Tests the merge of probe results as a table of JSON texts: a snapshot, the current list and the
 * list wanted afterwards. Each row is parsed, merged and written out again for comparison, and a
 * separate test covers how entryText treats values that are not text.
 */
#include "fleet/merge.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On bad JSON the
// failure is recorded and a default value returned, so the remaining rows still run.
json::Value parse(const char* text) {
  auto v = json::parseDocument(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

struct MergeCase {
  const char* name;
  const char* snapshot;
  const char* current;
  const char* want;
};

// S(x) is the state a probe of board x left in the snapshot.
#define S(x) "\"status\":\"" x "\",\"tx_status\":\"t" x "\",\"last_checked\":\"c" x "\""
// The state an entry ends up with when its partner has none of the three keys.
#define NULLS "\"last_checked\":null,\"status\":null,\"tx_status\":null"

// Two rows are less obvious. With host 5 against host true, both read as "" and the users are
// equal, so the entries pair up, and status 7 is copied as a number. With a snapshot of null
// followed by {"status":"s"}, both elements read as empty host and user; the first one wins, so
// the current "s" is replaced by null.
const MergeCase kCases[] = {
    {"probed entry takes its results", "[{\"host\":\"a\",\"user\":\"u\"," S("1") "}]",
     "[{\"host\":\"a\",\"user\":\"u\"}]", "[{\"host\":\"a\",\"user\":\"u\"," S("1") "}]"},
    {"other keys changed meanwhile keep their new values",
     "[{\"host\":\"a\",\"user\":\"u\",\"name\":\"old\"," S("1") "}]",
     "[{\"host\":\"a\",\"user\":\"u\",\"name\":\"new\",\"status\":\"x\"}]",
     "[{\"host\":\"a\",\"user\":\"u\",\"name\":\"new\"," S("1") "}]"},
    {"removed entry stays removed, added entry stays bare",
     "[{\"host\":\"a\",\"user\":\"u\"," S("1") "},{\"host\":\"b\",\"user\":\"u\"," S("2") "}]",
     "[{\"host\":\"c\",\"user\":\"u\"},{\"host\":\"b\",\"user\":\"u\"}]",
     "[{\"host\":\"c\",\"user\":\"u\"},{\"host\":\"b\",\"user\":\"u\"," S("2") "}]"},
    {"same host, other user is no partner", "[{\"host\":\"a\",\"user\":\"u\"," S("1") "}]",
     "[{\"host\":\"a\",\"user\":\"v\",\"status\":\"keep\"}]",
     "[{\"host\":\"a\",\"user\":\"v\",\"status\":\"keep\"}]"},
    {"duplicates all take the first one's results",
     "[{\"host\":\"a\",\"user\":\"u\"," S("1") "},{\"host\":\"a\",\"user\":\"u\"," S("2") "}]",
     "[{\"host\":\"a\",\"user\":\"u\"},{\"host\":\"a\",\"user\":\"u\"}]",
     "[{\"host\":\"a\",\"user\":\"u\"," S("1") "},{\"host\":\"a\",\"user\":\"u\"," S("1") "}]"},
    {"unprobed entry without state gets three nulls", "[{\"name\":\"x\"}]", "[{\"name\":\"x\"}]",
     "[{\"name\":\"x\"," NULLS "}]"},
    {"non-text host counts as empty", "[{\"host\":5,\"user\":\"u\",\"status\":7}]",
     "[{\"host\":true,\"user\":\"u\"}]",
     "[{\"host\":true,\"user\":\"u\",\"last_checked\":null,\"status\":7,\"tx_status\":null}]"},
    {"null snapshot element partners an empty entry with nulls", "[null,{\"status\":\"s\"}]",
     "[{\"status\":\"s\"}]", "[{" NULLS "}]"},
    {"null current element is kept", "[null,{\"host\":\"a\",\"user\":\"u\"," S("1") "}]",
     "[null,{\"host\":\"a\",\"user\":\"u\"}]", "[null,{\"host\":\"a\",\"user\":\"u\"," S("1") "}]"},
    {"host compared byte for byte", "[{\"host\":\"A\",\"user\":\"u\"," S("1") "}]",
     "[{\"host\":\"a\",\"user\":\"u\"}]", "[{\"host\":\"a\",\"user\":\"u\"}]"},
    {"null current list stays null", "[{\"host\":\"a\",\"user\":\"u\"," S("1") "}]", "null", "null"},
    {"null snapshot leaves current alone", "null", "[{\"name\":\"x\"}]", "[{\"name\":\"x\"}]"},
    {"empty list stays empty", "[]", "[]", "[]"},
};

TEST(Merge, Table) {
  for (const MergeCase& c : kCases) {
    json::Value current = parse(c.current);
    mergeProbeResults(parse(c.snapshot), current);
    // The wanted text goes through the same parser and writer as the result, so spacing in the
    // table does not matter.
    EXPECT_EQ(json::write(current), json::write(parse(c.want))) << c.name;
  }
}

// A wrong type, a missing key and a non-object all give "", so a caller cannot tell them apart
// from an empty text.
TEST(Merge, EntryText) {
  EXPECT_EQ(entryText(parse("{\"host\":\"h\"}"), "host"), "h");
  EXPECT_EQ(entryText(parse("{\"host\":1}"), "host"), "");
  EXPECT_EQ(entryText(parse("{}"), "host"), "");
  EXPECT_EQ(entryText(parse("null"), "host"), "");
}

}  // namespace
