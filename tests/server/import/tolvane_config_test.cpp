#include "import/tolvane_config.h"

#include <gtest/gtest.h>

#include "persistence/accounts/small_lookups.h"
#include "testkit/tolvane_folder.h"

namespace brellix::import {
namespace {

using testing::tolvane_text;
using P = TolvaneConfigProblem;

TEST(TolvaneConfigReader, RefusesTheFirstBadLine) {
  struct Case {
    std::string bytes;
    TolvaneConfigError expected;
    std::string_view text;
  };
  const Case cases[] = {
      {"[a]\r\nbad line\r\n\x81\r\n", {P::Undecodable}, "Tolvane config is not valid CP932"},
      {"[a]\r\nnothing\r\n", {P::Malformed, 2}, "Tolvane config line 2 is neither a section nor a key"},
      {"[a]\r\n = v\r\n", {P::Malformed, 2}, "Tolvane config line 2 is neither a section nor a key"},
      {"[Server\r\n", {P::Malformed, 1}, "Tolvane config line 1 is neither a section nor a key"},
      {"[a]\r\n\n", {P::BareLineFeed, 2}, "Tolvane config line 2 ends with LF without CR"},
      {"[a]\r\nk=v\n", {P::BareLineFeed, 2}, "Tolvane config line 2 ends with LF without CR"},
      {"[a]\r\nk=v\rw\r\n", {P::StrayCarriageReturn, 2}, "Tolvane config line 2 has CR that is not followed by LF"},
      {std::string("[a]\r\nk=\0\r\n", 10), {P::NulCharacter, 2}, "Tolvane config line 2 contains NUL"},
      {"k=v\r\n", {P::KeyOutsideSection, 1}, "Tolvane config line 1 has a key outside any section"},
      {"[Server]\r\n[SERVER]\r\n", {P::DuplicateSection, 2, "SERVER", "", 1},
       "Tolvane config line 2 repeats section [SERVER] (first at line 1)"},
      {"[Server]\r\nPort=1\r\nport=2\r\n", {P::DuplicateKey, 3, "Server", "port", 2},
       "Tolvane config line 3 repeats [Server] port (first at line 2)"},
  };
  for (const auto& c : cases) {
    const auto read = read_tolvane_config(c.bytes);
    ASSERT_FALSE(read) << c.bytes;
    EXPECT_EQ(read.error(), c.expected) << c.bytes;
    EXPECT_EQ(describe(read.error()), c.text);
  }
}

TEST(TolvaneConfigReader, ReadsSectionsEntriesAndLines) {
  const auto read = read_tolvane_config(tolvane_text({
                                            "  ; comment",
                                            "\t",
                                            "[ Server ]",
                                            "ReportHost = nap.example ",
                                            "Motd=a;b=c",
                                            "Empty=",
                                            "[]",
                                            "Port=1",
                                            "[Other]",
                                            "Port=2",
                                        }) +
                                        "Last=x");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->sections.size(), 3u);
  EXPECT_EQ(read->sections[0].name, "Server");
  EXPECT_EQ(read->sections[0].entries,
            (std::vector<TolvaneConfigEntry>{{"ReportHost", "nap.example", 4}, {"Motd", "a;b=c", 5}, {"Empty", "", 6}}));
  EXPECT_EQ(read->sections[1].name, "");
  EXPECT_EQ(read->sections[2].entries.back(), (TolvaneConfigEntry{"Last", "x", 11}));
  const auto* found = persistence::find_entry_ignore_case(*read, "server", "reporthost");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, "nap.example");
  EXPECT_EQ(persistence::find_entry_ignore_case(*read, "server", "port"), nullptr);
  EXPECT_TRUE(read_tolvane_config("")->sections.empty());
}

}  // namespace
}  // namespace brellix::import
