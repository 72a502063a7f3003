// What the reachability tests share: a fresh main database with the runtime
// settings made and a way to change them as a save would, an adapter source
// that cannot list adapters, and the standard error of a piece of code.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "persistence/migrations.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"
#include "testkit/temp_dir.h"

#include "platform/adapter_addresses.h"

namespace brellix::reachability {

// Adapters that cannot be listed: the local IPv6 state is "unsupported".
class NoAdapters final : public platform::AdapterAddressSource {
 public:
  std::optional<std::vector<platform::Ipv6AdapterAddress>> adapter_addresses() override { return std::nullopt; }
};

// What `body` writes to standard error.
template <typename Body>
std::string captured_stderr(Body&& body) {
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

class SettingsDatabase {
 public:
  SettingsDatabase() {
    auto opened = persistence::open_and_migrate_main_database(root_.path() / "main.sqlite");
    EXPECT_TRUE(opened);
    database_.emplace(std::move(*opened));
    EXPECT_TRUE(settings::load_or_bootstrap_settings_snapshot(*database_, "brellix.example"));
  }

  const persistence::MainDatabase& database() const { return *database_; }

  void change(const std::function<void(settings::OpenNapSettings&)>& edit) {
    auto loaded = settings::load_settings_snapshot(*database_);
    ASSERT_TRUE(loaded);
    settings::OpenNapSettings changed = loaded->settings;
    edit(changed);
    ASSERT_TRUE(settings::write_settings_snapshot(*database_, loaded->revision, changed, "test"));
  }

 private:
  testing::TempDir root_;
  std::optional<persistence::MainDatabase> database_;
};

}  // namespace brellix::reachability
