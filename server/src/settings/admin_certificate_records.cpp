#include "settings/admin_certificate_records.h"

#include <array>

namespace brellix::settings {

namespace {

constexpr Presence kRequired = Presence::Required;

// In the list form an optional element still has its place and is given as
// null; only the object form may leave it out.
template <std::size_t N>
constexpr std::array<FieldSpec, N> every_element_required(std::array<FieldSpec, N> fields) {
  for (FieldSpec& f : fields) f.presence = Presence::Required;
  return fields;
}

// A nested record read from a parsed value through its own named reader.
template <class T, const DocumentShape& ObjectShape, const DocumentShape& ListShape,
          DocumentResult<T> (*FromValue)(const JsonValue&)>
struct StoredRecordCodec {
  using Type = T;
  static Status read_text(TextReader& reader, T& out) {
    return read_document_text(reader, reader.peek_token() == '[' ? ListShape : ObjectShape, &out);
  }
  static Status read_value(const JsonValue& value, T& out) {
    auto read = FromValue(value);
    if (!read) return std::unexpected(std::move(read).error());
    out = std::move(*read);
    return {};
  }
  static void write(JsonTextWriter& writer, const T& value) { write_document(writer, ObjectShape, &value); }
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
using CertificateCodec = StoredRecordCodec<StoredCertificate, kCertificateShape, kCertificateShape, &deserialize_stored_certificate_value>;

constexpr std::array kRemoteFields{
    field<&StoredRemote::host>("host", kRequired),
    field<&StoredRemote::status>("status", kRequired),
    field<&StoredRemote::error>("error"),
    field<&StoredRemote::at>("at", kRequired),
};
constexpr auto kRemoteListFields = every_element_required(kRemoteFields);
const DocumentShape kRemoteShape{"StoredRemote", kRemoteFields, {}, UnknownKeys::Skip};
const DocumentShape kRemoteListShape{"StoredRemote", kRemoteListFields, {}, UnknownKeys::Skip};
using RemoteCodec = StoredRecordCodec<StoredRemote, kRemoteShape, kRemoteListShape, &deserialize_stored_remote_value>;

constexpr std::array kRemoteStateFields{
    field<&StoredRemoteState::status>("status", kRequired),
    field<&StoredRemoteState::error>("error"),
    field<&StoredRemoteState::at>("at", kRequired),
};
constexpr auto kRemoteStateListFields = every_element_required(kRemoteStateFields);
const DocumentShape kRemoteStateShape{"StoredRemoteState", kRemoteStateFields, {}, UnknownKeys::Skip};
const DocumentShape kRemoteStateListShape{"StoredRemoteState", kRemoteStateListFields, {}, UnknownKeys::Skip};
using RemoteStateCodec = StoredRecordCodec<StoredRemoteState, kRemoteStateShape, kRemoteStateListShape, &deserialize_stored_remote_state_value>;

constexpr std::array kResultFields{
    field<&StoredResult::code>("code", kRequired),
    field<&StoredResult::at>("at", kRequired),
};
const DocumentShape kResultShape{"StoredResult", kResultFields, {}, UnknownKeys::Skip};
using ResultCodec = StoredRecordCodec<StoredResult, kResultShape, kResultShape, &deserialize_stored_result_value>;

constexpr std::array kHostFields{
    field<&StoredHost::host>("host", kRequired),
    field<&StoredHost::certificate, OptionalCodec<CertificateCodec>>("certificate"),
    field<&StoredHost::remote, OptionalCodec<RemoteStateCodec>>("remote"),
    field<&StoredHost::last_result, OptionalCodec<ResultCodec>>("lastResult"),
};
constexpr auto kHostListFields = every_element_required(kHostFields);
const DocumentShape kHostShape{"StoredHost", kHostFields, {}, UnknownKeys::Skip};
const DocumentShape kHostListShape{"StoredHost", kHostListFields, {}, UnknownKeys::Skip};
using HostCodec = StoredRecordCodec<StoredHost, kHostShape, kHostListShape, &deserialize_stored_host_value>;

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
  return read_document_from_value<StoredRemote>(value, value_is_array(value) ? kRemoteListShape : kRemoteShape);
}
DocumentResult<StoredRemoteState> deserialize_stored_remote_state_value(const JsonValue& value) {
  return read_document_from_value<StoredRemoteState>(value,
                                                     value_is_array(value) ? kRemoteStateListShape : kRemoteStateShape);
}
DocumentResult<StoredHost> deserialize_stored_host_value(const JsonValue& value) {
  return read_document_from_value<StoredHost>(value, value_is_array(value) ? kHostListShape : kHostShape);
}
DocumentResult<StoredResult> deserialize_stored_result_value(const JsonValue& value) {
  return read_document_from_value<StoredResult>(value, kResultShape);
}

}  // namespace brellix::settings
