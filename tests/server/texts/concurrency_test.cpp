#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "texts/protocol_text.h"
#include "texts/ui_locale.h"

namespace brellix::texts {
namespace {

// Readers look texts up while a writer keeps replacing the override table and
// an interface pack; every answer is one of the texts that was ever current.
TEST(TextsConcurrencyTest, LookupsRaceInstallsSafely) {
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const std::string_view text = lookup_protocol_text(Key::RECONNECT, ProtocolLocale::En);
        if (text != "reconnecting too fast" && text != "even" && text != "odd") ++bad;
        const std::string rendered =
            render_protocol_text(Key::OFFLINE2, ProtocolLocale::En, {{"target", "x"}});
        if (rendered != "user x is not online" && rendered != "gone x") ++bad;
        const auto exit = ui_text("racing", UiTextKey::TrayExit);
        if (!exit || (*exit != "Exit" && *exit != "Quit")) ++bad;
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    auto table = std::make_unique<OverrideTable>();
    table->slots[key_slot(Key::RECONNECT)] = i % 2 == 0 ? "even" : "odd";
    table->slots[key_slot(Key::OFFLINE2)] = "gone {target}";
    install_override_table(i % 3 == 0 ? nullptr : std::move(table));
    auto pack = std::make_shared<UiDocument>();
    pack->emplace("tray.exit", "Quit");
    cache_ui_language_pack("racing", i % 2 == 0 ? std::optional<UiPackCacheEntry>(
                                                      UiPackCacheEntry{{}, 1, std::move(pack)})
                                                : std::nullopt);
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  install_override_table(nullptr);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace brellix::texts
