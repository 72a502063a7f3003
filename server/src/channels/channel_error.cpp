#include "channels/channel_error.h"

namespace brellix::channels {

std::string_view describe(ChannelErrorKind kind) {
  switch (kind) {
    case ChannelErrorKind::Persistence:
    case ChannelErrorKind::Storage:
      return "persistent storage failed";
    case ChannelErrorKind::InvalidChannel:
      return "invalid channel";
    case ChannelErrorKind::InvalidStoredChannel:
      return "invalid stored channel";
    case ChannelErrorKind::DuplicateChannel:
      return "duplicate channel";
    case ChannelErrorKind::TooManyChannels:
      return "too many channels";
    case ChannelErrorKind::RevisionConflict:
      return "channel revision conflict";
    case ChannelErrorKind::RevisionOverflow:
      return "channel revision overflow";
    case ChannelErrorKind::InvalidChannelPolicy:
      return "invalid channel runtime policy";
  }
  return "persistent storage failed";
}

std::string_view describe(ChannelMembershipError error) {
  switch (error) {
    case ChannelMembershipError::InvalidChannel:
      return "invalid channel";
    case ChannelMembershipError::DynamicCreateDenied:
      return "channel creation is disabled";
    case ChannelMembershipError::TooManyChannels:
      return "too many channels";
    case ChannelMembershipError::ChannelFull:
      return "channel is full";
    case ChannelMembershipError::PermissionDenied:
      return "channel permission denied";
    case ChannelMembershipError::StaleSession:
      return "session generation is no longer active";
    case ChannelMembershipError::Encoding:
      return "channel frame encoding failed";
    case ChannelMembershipError::LockPoisoned:
      return "channel membership lock is poisoned";
    case ChannelMembershipError::Storage:
      return "channel storage failed";
  }
  return "channel storage failed";
}

}  // namespace brellix::channels
