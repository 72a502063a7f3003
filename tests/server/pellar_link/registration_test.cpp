// Device registration: the start, each poll outcome, completion with the
// sealed password, cancellation, and opening sealed passwords.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellar_link/registration.h"
#include "pellar_link/sealed_password.h"
#include "server/pellar_link/link_fixture.h"
#include "support/crypto.h"
#include "support/text_codec.h"
#include "testkit/service_origins.h"

namespace brellix::pellar_link {
namespace {

using testing::FakeReply;

constexpr std::string_view kPassword = "Sealed-Account-Pass-7";

FakeReply json_reply(std::uint16_t status, std::string body) { return FakeReply{status, std::move(body), {}, {}, false}; }

class RegistrationTest : public LinkFixture {
 protected:
  void accept(std::string id = "reg-1", std::string expires = "2027-01-15T08:00:00.250Z",
              std::string interval = "30") {
    service_.script("POST", "/api/v1/registrations",
                    json_reply(202, R"({"registration_id":")" + id + R"(","poll_token":"tok-123","expires_at":")" +
                                        expires + R"(","poll_interval":)" + interval + "}"));
  }
  // The public key the last registration request carried.
  std::string sent_public_key() {
    auto sent = service_.requests_to("/api/v1/registrations");
    return nlohmann::json::parse(sent.back().body).at("public_key").get<std::string>();
  }
  void answer_state(std::string body, std::string id = "reg-1") {
    service_.script("GET", "/api/v1/registrations/" + id, json_reply(200, std::move(body)));
  }
};

TEST_F(RegistrationTest, AStartSendsTheDeviceAndKeyAndStoresThePendingRegistrationSealed) {
  accept();
  ASSERT_TRUE(start_device_registration(*link_, "  op@example.net ", "ja-JP", kNow));
  auto sent = service_.requests_to("/api/v1/registrations");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].authorization.empty());
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(sent[0].body.find("\"email\""), 1u);  // email, locale, public_key in this order
  EXPECT_EQ(body.at("email"), "op@example.net");
  EXPECT_EQ(body.at("locale"), "en");
  EXPECT_EQ(body.at("public_key").get<std::string>().size(), 43u);

  // No machine identifier: a seed is made once and gives the same device.
  const auto state = stored();
  ASSERT_TRUE(state.device_seed);
  EXPECT_EQ(state.device_seed->size(), 64u);
  EXPECT_EQ(sent[0].device_id, derive_device_id(*state.device_seed));
  ASSERT_TRUE(state.registration);
  EXPECT_EQ(state.registration->id, "reg-1");
  EXPECT_EQ(state.registration->email, "op@example.net");
  EXPECT_EQ(state.registration->expires_at, 1'800'000'000);  // fraction dropped
  EXPECT_EQ(state.registration->poll_interval, 30u);
  EXPECT_EQ(state.registration->poll_token.find("tok-123"), std::string::npos);
  auto token = decrypt_link_secret(*link_, state.registration->poll_token);
  ASSERT_TRUE(token);
  EXPECT_EQ(std::string(token->begin(), token->end()), "tok-123");
  EXPECT_TRUE(link_->registration_wakeup().pending());

  ASSERT_TRUE(start_device_registration(*link_, "op@example.net", "ja", kNow));
  sent = service_.requests_to("/api/v1/registrations");
  EXPECT_EQ(sent[1].device_id, sent[0].device_id);
  EXPECT_EQ(nlohmann::json::parse(sent[1].body).at("locale"), "ja");

  machine_id_ = " 0123456789abcdef0123456789abcdef\n";
  ASSERT_TRUE(start_device_registration(*link_, "op@example.net", "ja", kNow));
  EXPECT_EQ(service_.requests_to("/api/v1/registrations")[2].device_id,
            derive_device_id("0123456789abcdef0123456789abcdef"));
}

TEST_F(RegistrationTest, AcceptedRepliesThatDoNotFitStoreNothing) {
  struct Case {
    std::string body;
    std::uint16_t status;
    PellarLinkErrorKind error;
  };
  const Case cases[] = {
      {R"({"registration_id":")" + std::string(65, 'a') + R"(","poll_token":"t","expires_at":"x"})", 202,
       PellarLinkErrorKind::Unexpected},
      {R"({"registration_id":"a.b","poll_token":"t","expires_at":"x"})", 202, PellarLinkErrorKind::Unexpected},
      {R"({"registration_id":"a","poll_token":"","expires_at":"x"})", 202, PellarLinkErrorKind::Unexpected},
      {R"({"registration_id":"a","poll_token":"t"})", 202, PellarLinkErrorKind::Unexpected},
      {R"({"error":"invalid_email"})", 422, PellarLinkErrorKind::Rejected},
      {"{}", 200, PellarLinkErrorKind::Unexpected},
  };
  for (const auto& c : cases) {
    service_.script("POST", "/api/v1/registrations", json_reply(c.status, c.body));
    auto started = start_device_registration(*link_, "op@example.net", "en", kNow);
    ASSERT_FALSE(started) << c.body;
    EXPECT_EQ(started.error().kind, c.error) << c.body;
    EXPECT_FALSE(stored().registration) << c.body;
  }
  EXPECT_EQ(start_device_registration(*link_, "@example.net", "en", kNow).error().kind, PellarLinkErrorKind::Invalid);
}

TEST_F(RegistrationTest, ExpiryAndIntervalFallBack) {
  accept("reg-1", "2026-10-17T12:00:00+09:00", "5");
  ASSERT_TRUE(start_device_registration(*link_, "op@example.net", "en", kNow));
  EXPECT_EQ(stored().registration->expires_at, kNow + 86'400);
  EXPECT_EQ(stored().registration->poll_interval, 10u);
  accept("reg-2", "2026-10-17T12:00:00Z", "600");
  ASSERT_TRUE(start_device_registration(*link_, "op@example.net", "en", kNow));
  EXPECT_EQ(stored().registration->expires_at, 1'792'238'400);
  EXPECT_EQ(stored().registration->poll_interval, 600u);
}

TEST_F(RegistrationTest, PollOutcomes) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<std::uint64_t> poll_after;  // none: finished
    std::optional<std::string> outcome;
  };
  const Case cases[] = {
      {200, R"({"status":"pending","reason":"registered"})", 30, std::nullopt},
      {200, R"({"status":"verified","delivered":null})", 30, std::nullopt},
      {200, R"({"status":"verified","delivered":true})", std::nullopt, "delivered"},
      {200, R"({"status":"failed","reason":"challenge"})", std::nullopt, "challenge"},
      {200, R"({"status":"expired","reason":"registered"})", std::nullopt, "registered"},
      {200, R"({"status":"failed","reason":"other"})", std::nullopt, "failed"},
      {200, R"({"status":"expired"})", std::nullopt, "expired"},
      {200, R"({"status":"mystery"})", 30, std::nullopt},
      {200, R"(["pending",null,null,null,null])", 30, std::nullopt},
      {200, "not json", 30, std::nullopt},
      {404, "", std::nullopt, "lost"},
      {401, "", std::nullopt, "lost"},
      {500, "", 30, std::nullopt},
  };
  for (const auto& c : cases) {
    accept();
    ASSERT_TRUE(start_device_registration(*link_, "op@example.net", "en", kNow));
    service_.script("GET", "/api/v1/registrations/reg-1", json_reply(c.status, c.body));
    ::testing::internal::CaptureStderr();
    auto polled = poll_device_registration(*link_, kNow);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(polled) << c.body;
    EXPECT_EQ(polled->poll_after, c.poll_after) << c.body;
    EXPECT_EQ(stored().registration_outcome, c.outcome) << c.body;
    EXPECT_EQ(stored().registration.has_value(), !c.outcome.has_value()) << c.body;
    if (c.outcome) {
      EXPECT_NE(err.find("BRELLIX_PELLAR_REGISTRATION outcome=" + *c.outcome), std::string::npos);
    }
  }
  auto sent = service_.requests_to("/api/v1/registrations/reg-1");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].authorization, "Bearer tok-123");
}

TEST_F(RegistrationTest, RateLimitsAndSilenceDelayThePoll) {
  accept();
  ASSERT_TRUE(start_device_registration(*link_, "op@example.net", "en", kNow));
  service_.script("GET", "/api/v1/registrations/reg-1",
                  std::vector<FakeReply>{FakeReply{429, "", {{"Retry-After", "3"}}, {}, false},
                                         FakeReply{429, "", {{"Retry-After", "120"}}, {}, false},
                                         FakeReply{429, "", {}, {}, false}});
  EXPECT_EQ(poll_device_registration(*link_, kNow)->poll_after, 30u);
  EXPECT_EQ(poll_device_registration(*link_, kNow)->poll_after, 120u);
  EXPECT_EQ(poll_device_registration(*link_, kNow)->poll_after, 30u);
  // Unreachable: wait until an hour after the expiry, then give up.
  brellix::testing::use_service_origins("https://127.0.0.1:1", "https://127.0.0.1:1");
  const std::int64_t expiry = stored().registration->expires_at;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(poll_device_registration(*link_, expiry + 3600)->poll_after, 30u);
  EXPECT_TRUE(poll_device_registration(*link_, expiry + 3601)->finished());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored().registration_outcome, "expired");
}

TEST_F(RegistrationTest, ACompletionStoresTheAccountAndWakesTheUpdates) {
  accept();
  ASSERT_TRUE(start_device_registration(*link_, "op@example.net", "en", kNow));
  const std::string sealed = testing::seal_password_for(sent_public_key(), kPassword, "reg-1");
  answer_state(R"({"status":"verified","email":" Owner@Example.net ","sealed_password":)" + sealed + "}");
  ::testing::internal::CaptureStderr();
  auto polled = poll_device_registration(*link_, kNow);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->finished());
  const auto state = stored();
  EXPECT_EQ(state.registration_outcome, "completed");
  EXPECT_FALSE(state.registration);
  ASSERT_TRUE(state.account);
  EXPECT_EQ(state.account->email, "Owner@Example.net");
  auto credentials = open_account_credentials(*link_, *state.account);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->password, kPassword);
  EXPECT_TRUE(link_->update_wakeup().pending());
  EXPECT_EQ(err.find(kPassword), std::string::npos);

  // A reply address the check refuses is ignored.
  accept("reg-2");
  ASSERT_TRUE(start_device_registration(*link_, "second@example.net", "en", kNow));
  answer_state(R"({"status":"verified","email":"no at sign","sealed_password":)" +
                   testing::seal_password_for(sent_public_key(), kPassword, "reg-2") + "}",
               "reg-2");
  ASSERT_TRUE(poll_device_registration(*link_, kNow));
  EXPECT_EQ(stored().account->email, "second@example.net");
}

TEST_F(RegistrationTest, AnUnreadableSealedPasswordEndsTheRegistration) {
  accept();
  ASSERT_TRUE(start_device_registration(*link_, "op@example.net", "en", kNow));
  answer_state(R"({"status":"verified","sealed_password":)" +
               testing::seal_password_for(sent_public_key(), kPassword, "reg-1", "X25519-HKDF-SHA256-AES128GCM") + "}");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(poll_device_registration(*link_, kNow));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("BRELLIX_PELLAR_REGISTRATION_UNREADABLE error=Algorithm"), std::string::npos) << err;
  EXPECT_EQ(stored().registration_outcome, "unreadable");
  EXPECT_FALSE(stored().registration);
  EXPECT_FALSE(stored().account);
}

TEST_F(RegistrationTest, AnOutcomeAfterACancelChangesNothing) {
  accept();
  ASSERT_TRUE(start_device_registration(*link_, "op@example.net", "en", kNow));
  ASSERT_TRUE(cancel_device_registration(*link_));
  EXPECT_FALSE(stored().registration);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(record_registration_outcome(*link_, "reg-1", "failed", std::nullopt));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("outcome=failed"), std::string::npos);
  EXPECT_FALSE(stored().registration_outcome);
  EXPECT_TRUE(poll_device_registration(*link_, kNow)->finished());  // nothing pending
}

TEST(SealedPassword, OpensAndRefusesInOrder) {
  auto keys = support::x25519_generate();
  ASSERT_TRUE(keys);
  const std::string public_key = support::base64url_encode(keys->public_key);
  auto sealed_json = nlohmann::json::parse(testing::seal_password_for(public_key, kPassword, "reg-9"));
  auto sealed_of = [&](const nlohmann::json& j) {
    return SealedPassword{j.at("alg"), j.at("ephemeral_public_key"), j.at("nonce"), j.at("ciphertext")};
  };
  const SealedPassword good = sealed_of(sealed_json);
  EXPECT_EQ(open_sealed_password(keys->private_key, good, "reg-9"), std::string(kPassword));
  SealedPassword padded = good;
  padded.ephemeral_public_key += "=";
  padded.nonce += "==";
  EXPECT_EQ(open_sealed_password(keys->private_key, padded, "reg-9"), std::string(kPassword));

  struct Case {
    SealedPassword sealed;
    std::string id;
    SealedPasswordError error;
  };
  auto with = [&](auto change) {
    SealedPassword s = good;
    change(s);
    return s;
  };
  const std::string zero_key = support::base64url_encode(std::vector<std::uint8_t>(32, 0));
  const Case cases[] = {
      {with([](SealedPassword& s) { s.alg = "X25519-HKDF-SHA256-AES128GCM"; s.nonce = "!"; }), "reg-9",
       SealedPasswordError::Algorithm},
      {with([](SealedPassword& s) { s.ephemeral_public_key.pop_back(); }), "reg-9", SealedPasswordError::Encoding},
      {with([](SealedPassword& s) { s.nonce = support::base64url_encode(std::vector<std::uint8_t>(16, 1)); }), "reg-9",
       SealedPasswordError::Encoding},
      {with([](SealedPassword& s) { s.ciphertext = "ab+/"; }), "reg-9", SealedPasswordError::Encoding},
      {with([&](SealedPassword& s) { s.ephemeral_public_key = zero_key; }), "reg-9", SealedPasswordError::WeakKey},
      {good, "reg-10", SealedPasswordError::Decrypt},
      {with([](SealedPassword& s) { s.ciphertext[3] = s.ciphertext[3] == 'A' ? 'B' : 'A'; }), "reg-9",
       SealedPasswordError::Decrypt},
  };
  for (const auto& c : cases) {
    auto opened = open_sealed_password(keys->private_key, c.sealed, c.id);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error) << describe(c.error);
  }
  auto not_text = nlohmann::json::parse(testing::seal_password_for(public_key, "\xff\xfe", "reg-9"));
  EXPECT_EQ(open_sealed_password(keys->private_key, sealed_of(not_text), "reg-9").error(), SealedPasswordError::NotText);
  auto empty = nlohmann::json::parse(testing::seal_password_for(public_key, "", "reg-9"));
  EXPECT_EQ(open_sealed_password(keys->private_key, sealed_of(empty), "reg-9"), std::string());
}

TEST(RegistrationValues, Rfc3339Times) {
  EXPECT_EQ(parse_rfc3339_utc("2026-10-17T12:00:00.250Z"), 1'792'238'400);
  EXPECT_EQ(parse_rfc3339_utc(" 2026-10-17T12:00:00+00:00 "), 1'792'238'400);
  EXPECT_EQ(parse_rfc3339_utc("1969-12-31T23:59:59Z"), -1);
  EXPECT_EQ(parse_rfc3339_utc("2026-10-17T12:00:00+09:00"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_utc("2026-02-30T12:00:00Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_utc("2026-10-17 12:00:00Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_utc("10000-01-01T00:00:00Z"), std::nullopt);
}

}  // namespace
}  // namespace brellix::pellar_link
