/*
 * Runs one table of JSON texts through both models, the root node of a document and a parsed
 * value, and expects the same wording from each, so the two cannot drift apart.
 */
#include "panel/list_shape.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ListShape, ListsOfObjectsPassAndEveryOtherShapeSaysWhyInBothModels) {
  struct Case {
    const char* json;
    const char* problem;
  };
  // The last row has two wrong elements, at 2 and 3; only the first is reported.
  const Case cases[] = {
      {"null", ""},
      {"[]", ""},
      {"[{}, null, {\"a\": [1]}]", ""},
      {"{}", "cannot read object as a list of objects"},
      {"3", "cannot read number as a list of objects"},
      {"\"[]\"", "cannot read string as a list of objects"},
      {"false", "cannot read boolean as a list of objects"},
      {"[{}, 1]", "element 1 of the list is number, not an object"},
      {"[[], {}]", "element 0 of the list is array, not an object"},
      {"[null, {}, \"x\", 2]", "element 2 of the list is string, not an object"},
  };
  for (const auto& c : cases) {
    auto doc = json::readDocument(c.json);
    auto value = json::parseDocument(c.json);
    // Both results are dereferenced below, so a text that fails to parse must end the test here.
    ASSERT_TRUE(doc && value) << c.json;
    EXPECT_EQ(listShapeProblem(doc->root()), c.problem) << c.json;
    EXPECT_EQ(listShapeProblem(*value), c.problem) << c.json;
  }
}

}  // namespace
