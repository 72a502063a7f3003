#include "settings/admin_certificate_records.h"

#include <array>

namespace brellix::settings {

namespace {

constexpr Presence kRequired = Presence::Required;

// A nested record read from a parsed value through its own named reader. Both
// forms share one shape: a list that ends early gives the optional fields
// left their absent value, and only a required field can still be missing.
template <class T, const DocumentShape& Shape, DocumentResult<T> (*FromValue)(const JsonValue&)>
struct StoredRecordCodec {
  using Type = T;
  static Status read_text(TextReader& reader, T& out) {
    return read_document_text(reader, Shape, &out);
  }
  static Status read_value(const JsonValue& value, T& out) {
    auto read = FromValue(value);
    if (!read) return std::unexpected(std::move(read).error());
    out = std::move(*read);
    return {};
  }
  static void write(JsonTextWriter& writer, const T& value) { write_document(writer, Shape, &value); }
};

constexpr std::array kCertificateFields{
    field<&StoredCertificate::host>("host", kRequired),
    field<&StoredCertificate::fingerprint>("fingerprint", kRequired),
    field<&StoredCertificate::not_after>("notAfter", kRequired),
    field<&StoredCertificate::received_at>("receivedAt", kRequired),
    field<&StoredCertificate::chain>("chain", kRequired),
    field<&StoredCertificate::key>("key", kRequired),
};
const DocumentShape kCertificateShape{"StoredCertificate", kCertificateFields, {}, UnknownKeys::Skip};
using CertificateCodec = StoredRecordCodec<StoredCertificate, kCertificateShape, &deserialize_stored_certificate_value>;

constexpr std::array kRemoteFields{
    field<&StoredRemote::host>("host", kRequired),
    field<&StoredRemote::status>("status", kRequired),
    field<&StoredRemote::error>("error"),
    field<&StoredRemote::at>("at", kRequired),
};
const DocumentShape kRemoteShape{"StoredRemote", kRemoteFields, {}, UnknownKeys::Skip};
using RemoteCodec = StoredRecordCodec<StoredRemote, kRemoteShape, &deserialize_stored_remote_value>;

constexpr std::array kRemoteStateFields{
    field<&StoredRemoteState::status>("status", kRequired),
    field<&StoredRemoteState::error>("error"),
    field<&StoredRemoteState::at>("at", kRequired),
};
const DocumentShape kRemoteStateShape{"StoredRemoteState", kRemoteStateFields, {}, UnknownKeys::Skip};
using RemoteStateCodec = StoredRecordCodec<StoredRemoteState, kRemoteStateShape, &deserialize_stored_remote_state_value>;

constexpr std::array kResultFields{
    field<&StoredResult::code>("code", kRequired),
    field<&StoredResult::at>("at", kRequired),
};
const DocumentShape kResultShape{"StoredResult", kResultFields, {}, UnknownKeys::Skip};
using ResultCodec = StoredRecordCodec<StoredResult, kResultShape, &deserialize_stored_result_value>;

constexpr std::array kHostFields{
    field<&StoredHost::host>("host", kRequired),
    field<&StoredHost::certificate, OptionalCodec<CertificateCodec>>("certificate"),
    field<&StoredHost::remote, OptionalCodec<RemoteStateCodec>>("remote"),
    field<&StoredHost::last_result, OptionalCodec<ResultCodec>>("lastResult"),
};
const DocumentShape kHostShape{"StoredHost", kHostFields, {}, UnknownKeys::Skip};
using HostCodec = StoredRecordCodec<StoredHost, kHostShape, &deserialize_stored_host_value>;

// No key of the top record is required, in either form.
constexpr std::array kStoredFields{
    field<&Stored::enabled>("enabled"),
    field<&Stored::certificate, OptionalCodec<CertificateCodec>>("certificate"),
    field<&Stored::remote, OptionalCodec<RemoteCodec>>("remote"),
    field<&Stored::hosts, ListCodec<HostCodec>>("hosts"),
    field<&Stored::last_result, OptionalCodec<ResultCodec>>("lastResult"),
    field<&Stored::last_check_at>("lastCheckAt"),
    field<&Stored::apply_not_before>("applyNotBefore"),
    field<&Stored::requests>("requests"),
};
const DocumentShape kStoredShape{"Stored", kStoredFields, {}, UnknownKeys::Skip};

}  // namespace

DocumentResult<Stored> deserialize_stored_value(const JsonValue& value) {
  return read_document_from_value<Stored>(value, kStoredShape);
}
DocumentResult<Stored> deserialize_stored_text(std::string_view text) {
  return read_whole_text<Stored>(text, [](TextReader& reader) { return read_document_text_as<Stored>(reader, kStoredShape); });
}
DocumentResult<StoredCertificate> deserialize_stored_certificate_value(const JsonValue& value) {
  return read_document_from_value<StoredCertificate>(value, kCertificateShape);
}
DocumentResult<StoredRemote> deserialize_stored_remote_value(const JsonValue& value) {
  return read_document_from_value<StoredRemote>(value, kRemoteShape);
}
DocumentResult<StoredRemoteState> deserialize_stored_remote_state_value(const JsonValue& value) {
  return read_document_from_value<StoredRemoteState>(value, kRemoteStateShape);
}
DocumentResult<StoredHost> deserialize_stored_host_value(const JsonValue& value) {
  return read_document_from_value<StoredHost>(value, kHostShape);
}
DocumentResult<StoredResult> deserialize_stored_result_value(const JsonValue& value) {
  return read_document_from_value<StoredResult>(value, kResultShape);
}

}  // namespace brellix::settings
