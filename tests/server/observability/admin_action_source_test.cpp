// The level detail builder and the self-action rule applied before writing.
#include <gtest/gtest.h>

#include "observability/admin_action.h"

namespace brellix::observability {
namespace {

TEST(AdminActionSource, LevelDetail) {
  auto record = new_admin_action_with_level(NoticeKind::LevelChange, NoticeSourceKind::Actor, "op", "bob", "Elite", 4);
  ASSERT_EQ(record.details.size(), 1u);
  EXPECT_EQ(record.details[0], std::make_pair(NoticeField::Level, std::string("Elite (4)")));
  EXPECT_EQ(new_admin_action_with_level(NoticeKind::Register, NoticeSourceKind::Actor, "a", "b", "Admin", 3)
                .details[0]
                .second.size(),
            9u);
}

TEST(AdminActionSource, SelfActionsBecomeTheServers) {
  struct Case {
    NoticeSourceKind kind;
    std::string_view source;
    std::string_view target;
    std::string_view server;
    NoticeSourceKind expected_kind;
    std::string_view expected_source;
  };
  const Case cases[] = {
      {NoticeSourceKind::Actor, "Nick1", "NICK1", "srv", NoticeSourceKind::Server, "srv"},
      {NoticeSourceKind::Actor, "\xC3\x89mile", "\xC3\xA9MILE", "srv", NoticeSourceKind::Server, "srv"},
      {NoticeSourceKind::Actor, "Nick1", "NICK1", "", NoticeSourceKind::Actor, "Nick1"},
      {NoticeSourceKind::Actor, "op", "bob", "srv", NoticeSourceKind::Actor, "op"},
      {NoticeSourceKind::Server, "bob", "bob", "srv", NoticeSourceKind::Server, "bob"},
  };
  for (const auto& c : cases) {
    auto record = new_admin_action(NoticeKind::Kill, c.kind, c.source, c.target);
    add_admin_action_field(record, NoticeField::Reason, "why");
    auto resolved = resolve_admin_action_source(record, c.server);
    EXPECT_EQ(resolved.source_kind, c.expected_kind) << c.source;
    EXPECT_EQ(resolved.source_name, c.expected_source) << c.source;
    EXPECT_EQ(resolved.target, c.target);
    EXPECT_EQ(resolved.details, record.details);
  }
}

}  // namespace
}  // namespace brellix::observability
