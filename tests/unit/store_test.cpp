#include <gtest/gtest.h>

#include "relay/store.h"
#include "support/temp_dir.h"

TEST(Store, Smoke) {
  testsupport::TempDir dir;
  auto s = relay::NewSQLiteStore(dir.file("a/b/q.db"));
  ASSERT_TRUE(s) << s.error().Message();
  relay::Message m;
  m.Body = "hello";
  auto id = (*s)->Enqueue({}, m);
  ASSERT_TRUE(id) << id.error().Message();
  auto p = (*s)->GetPending({}, 10);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
}
