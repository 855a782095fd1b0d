// The scenario runner's entry: the two scenarios go to GoogleTest, which
// reads the command line and prints the result lines.
#include <gtest/gtest.h>

#include "reseed.h"

namespace {

class Scenario : public testing::Test {
 public:
  explicit Scenario(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

void add(const char* name, void (*body)()) {
  testing::RegisterTest("reseed", name, nullptr, nullptr, __FILE__, __LINE__,
                        [body]() -> testing::Test* { return new Scenario(body); });
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  add("benign_offliner_is_reseeded_across_a_rotation", vyr::reseed::benign_offliner_is_reseeded_across_a_rotation);
  add("revoked_node_is_denied_and_never_reseeded", vyr::reseed::revoked_node_is_denied_and_never_reseeded);
  return RUN_ALL_TESTS();
}
