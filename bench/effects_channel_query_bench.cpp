// Command effects, second half: the share query gate's per-request checks
// (word state and the combined rate table) over 10,000 searching sessions,
// the full channel list answer for 1,000 channels, and the certificate
// choice by server name among 50 certificates.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "channels/channel_attributes.h"
#include "features/administration/admin_certificates.h"
#include "features/channels/channel_lists.h"
#include "features/command/command_runtime.h"
#include "features/search/query_gate.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "settings/store/settings_control.h"

namespace brellix {
namespace {

void BM_QueryGateChecks(benchmark::State& state) {
  auto settings = std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
  (*settings->search_limits.write())->combined_query_rate_limit = 6;
  auto registry = registry::SessionRegistry::create();
  auto egress = registry::UserEgress::create(registry, registry::RemoteUserTable::create(), 8192);
  auto runtime = features::with_listener_delivery(features::CommandRuntimeBuilder().settings(settings).build(), egress);
  features::ShareQueryGate gate;
  std::vector<registry::SessionKey> keys(10'000);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i].session_id = registry::SessionId::random();
    keys[i].generation = i;
  }
  protocol::ShareRequest request = protocol::Search{{{protocol::SearchClauseKind::FilenameContains, {}, 0, "music"},
                                                     {protocol::SearchClauseKind::FilenameExcludes, {}, 0, "live"}}};
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(features::search_word_state(request));
    benchmark::DoNotOptimize(features::query_rate_exceeded(runtime, gate, keys[next]));
    next = next + 1 == keys.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryGateChecks);

void BM_ChannelListFrames(benchmark::State& state) {
  auto context = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  for (int i = 0; i < 1000; ++i) {
    channels::LinkedChannelDefinition definition{1, "#channel" + std::to_string(i), "topic of channel " + std::to_string(i),
                                                 std::nullopt, channels::kModeRegistered, 100, false};
    (void)channels::install_registered_channel(context, 1, definition);
  }
  for (auto _ : state) {
    auto frames = features::build_channel_list_frames(context, protocol::Encoding::Cp932);
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelListFrames);

std::string pem_of(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

features::LoadedAdminCertificate throwaway(const std::string& host) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  ASN1_TIME_set(X509_getm_notBefore(certificate), 1'600'000'000);
  ASN1_TIME_set(X509_getm_notAfter(certificate), 4'000'000'000);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509_sign(certificate, key, EVP_sha256());
  auto chain = pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
  auto key_pem = pem_of([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(certificate);
  EVP_PKEY_free(key);
  return *features::load_admin_certificate(host, chain, key_pem);
}

void BM_SniChoice(benchmark::State& state) {
  features::SniResolver resolver;
  for (int i = 0; i < 50; ++i) {
    auto loaded = throwaway("host" + std::to_string(i) + ".example");
    resolver.hosts.push_back({loaded.host_name, loaded.key, loaded.not_after});
  }
  resolver.default_host = "host0.example";
  const std::string wanted = "HOST49.example";
  for (auto _ : state) {
    benchmark::DoNotOptimize(features::resolve_admin_certificate(resolver, wanted, 1'800'000'000));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SniChoice);

}  // namespace
}  // namespace brellix
