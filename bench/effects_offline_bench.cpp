// Offline messages: the read of 1,000 unread messages from main.sqlite and
// the private-message frames that deliver them at login (CP932 and UTF-8
// recipients). Items are messages listed and framed per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "features/command/command_runtime.h"
#include "features/messaging/offline_messages.h"
#include "persistence/accounts/offline_messages.h"
#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "support/text_codec.h"

namespace brellix {
namespace {

struct Mailbox {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("brellix-offline-bench-" + support::uuid_v4_text().value_or("x"));
  std::shared_ptr<const persistence::MainDatabase> database;
  features::CommandRuntime runtime;

  explicit Mailbox(int messages) {
    std::filesystem::create_directories(dir);
    auto opened = persistence::open_and_migrate_main_database(dir / "main.sqlite");
    if (opened) database = std::make_shared<const persistence::MainDatabase>(std::move(*opened));
    runtime = features::CommandRuntimeBuilder().locale(settings::ProtocolLocale::En).build();
    const persistence::OfflineMessageStore store{database};
    for (int i = 0; i < messages && database; ++i) {
      (void)persistence::store_offline_message(store, "reader", "writer" + std::to_string(i % 50), "2026/03/07",
                                               "09:05:03", "a message body of a usual length, number " + std::to_string(i),
                                               messages);
    }
  }
  ~Mailbox() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void BM_OfflineLoginListingOf1000(benchmark::State& state) {
  Mailbox mailbox(1000);
  const protocol::Encoding encoding = protocol::text_encoding(state.range(0) != 0);
  const persistence::OfflineMessageStore store{mailbox.database};
  std::int64_t framed = 0;
  for (auto _ : state) {
    auto messages = persistence::list_offline_messages(store, "reader", true);
    if (!messages) {
      state.SkipWithError("listing failed");
      break;
    }
    for (const auto& message : *messages) {
      auto frame = features::offline_message_delivery_frame(mailbox.runtime, message, encoding);
      benchmark::DoNotOptimize(frame);
      ++framed;
    }
  }
  state.SetItemsProcessed(framed);
}
BENCHMARK(BM_OfflineLoginListingOf1000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brellix
